// Regression tests for faults that fuzzing and the reliability runs found (docs/RELIABILITY.md).
#include <gtest/gtest.h>

#include <string>

#include "meta.h"
#include "metab.h"
#include "zav.h"

using ZAV::Array;
using ZAV::String;

namespace {

// Splitting copied every word found so far at each new word (the word list grew one element at a
// time), so a line of a few hundred thousand words took hours and looked like a hang.
TEST(FindingsTest, SplittingALineOfManyWordsTakesEveryWordAtLinearCost) {
  const unsigned count = 300000;
  std::string line;
  for (unsigned i = 0; i < count; i++) line += "w" + std::to_string(i) + (i % 2 ? " " : "\t");
  Array<String> words;
  ASSERT_TRUE(ZAV::Util::splitCommand(String(line.c_str()), words));
  ASSERT_EQ(count, words.getSize());
  EXPECT_EQ(String("w0"), words[0]);
  EXPECT_EQ(String("w150000"), words[150000]);
  EXPECT_EQ(String(("w" + std::to_string(count - 1)).c_str()), words[count - 1]);
}

// A property's allowed values grew one element at a time, so a descriptor with tens of thousands
// of values took many seconds to load.
TEST(FindingsTest, APropertyWithManyValuesLoadsAtLinearCost) {
  const unsigned count = 100000;
  std::string xml = "<agent><id>ux</id><section name='s'><property name='p' type='text'><values>";
  for (unsigned i = 0; i < count; i++)
    xml += "<value name='v" + std::to_string(i) + "'><label>l</label></value>";
  xml += "</values><platforms>";
  for (unsigned i = 0; i < count; i++) xml += "<arch name='a" + std::to_string(i) + "'/>";
  xml += "</platforms></property></section></agent>";
  ZAV::DOMParser parser(xml.c_str());
  ASSERT_TRUE(parser.parse());
  ZAV::Agent agent;
  ASSERT_TRUE(ZAV::MetaDataBuilder(parser.getDocument()).buildAgent(agent));
  const ZAV::Section* section = agent.getSection("s");
  ASSERT_NE(nullptr, section);
  auto* property = dynamic_cast<const ZAV::Property*>(section->getProperties()->metaProperty);
  ASSERT_NE(nullptr, property);
  EXPECT_EQ(count, property->getRestrictedValues()->getSize());
  EXPECT_EQ(String("v99999"), (*property->getRestrictedValues())[count - 1].getName());
  EXPECT_EQ(count, property->getSupportedPlatforms()->getSize());
}

}  // namespace
