// Generated inputs for the benchmarks and the peak-memory driver.
//
// A configuration is produced in one of two shapes and in three forms from one walk, so the forms
// hold exactly the same content: the config data stream text in the writer's exact layout, the
// same configuration as an XML document, and the in-memory AgentConfig. Everything is
// deterministic (no randomness), so two runs measure the same bytes. The caller owns every
// result; nothing here keeps state between calls.
#ifndef ZAVAGT_BENCH_INPUTS_H
#define ZAVAGT_BENCH_INPUTS_H

#include <cstddef>
#include <memory>
#include <string>

#include "acfg.h"
#include "meta.h"

namespace zavbench {

enum class Shape {
  kInstances,  // many instances, each of 10 sections of 20 entries
  kSections,   // one instance of 100 sections, many entries each
  // Many instances of 10 sections of 20 entries with the texts of a real agent's configuration:
  // keys of 12 to 22 characters, values from empty to 300 characters (about 36 on average),
  // about 8% of the values needing escapes and 2% holding characters beyond ASCII.
  kRealistic,
};

const char* shapeName(Shape shape);
// false for an unknown name.
bool shapeFromName(const std::string& name, Shape& shape);

// Which forms generate() fills; the text form is cheap, the others cost memory.
enum Forms : unsigned { kText = 1, kXml = 2, kModel = 4 };

struct Generated {
  std::string text;  // config data stream, UTF-8, as the writer lays it out
  std::string xml;   // the same content as an XML document
  std::unique_ptr<ZAV::AgentConfig> model;
  unsigned long entries = 0;
  unsigned long sections = 0;
  unsigned long instances = 0;
};

// Every shape, in the order the reports list them.
extern const Shape kShapes[3];

// A configuration of the shape whose text is about target bytes: never below the smallest
// configuration of the shape (one instance, or 100 sections of one entry each).
// valueShift moves every value along the list of sample values, so a configuration generated
// with another shift has the same instances, sections and keys and different values.
void generate(Shape shape, std::size_t target, unsigned forms, Generated& out,
              unsigned valueShift = 0);

// The name fresh_parse and the scripts give the configuration of generateManyInstances.
extern const char kManyInstancesName[];

// count instances "i" and a six-digit number, each of one section "sec" of one entry: 54 bytes
// of text an instance, where the cost of each instance and section in the model outweighs that
// of the text.
void generateManyInstances(unsigned long count, unsigned forms, Generated& out);

// An update of about target bytes: one instance "main" of new sections ("new_" and a number,
// 20 entries each), none of which a configuration of the sections shape has.
void generateNewSections(std::size_t target, unsigned forms, Generated& out);

// A deployment descriptor of about target bytes: sections of constants and properties, with
// labels, descriptions, restricted values and platforms, all accepted by the descriptor builder.
std::string generateDescriptor(std::size_t target);

// The deployment descriptor that a configuration of the realistic shape fits: every section,
// key and ID of it allowed, so that a check of it finds nothing.
std::string generateRealisticDescriptor(const std::string& productCode);

// UTF-8 text of about target bytes: plain ASCII, or a mix in which about a quarter of the
// characters take two, three or four bytes.
std::string generateUtf8(std::size_t target, bool mixed);

// The metadata a configuration of the instances shape fits: ten sections "sec_00" to "sec_09"
// of twenty keys "key_00" to "key_19"; built once, kept until the process ends.
const ZAV::Agent& instancesShapeAgent();

}  // namespace zavbench

#endif  // ZAVAGT_BENCH_INPUTS_H
