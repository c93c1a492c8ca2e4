// A program outside the project: builds a configuration, writes it as a config data stream,
// reads it back and prints both, through the installed headers and libraries only.
#include <cstdio>

#include "acfg.h"
#include "agt_cfg/uutil.h"
#include "cds.h"
#include "vtb.h"

int main() {
  ZAV::AgentConfig config;
  config.createInstance("")->addSection("basic")->writeEntry("HOSTNAME", "zhost");
  ZAV::String text;
  ZAV::ConfigDataStreamWriter writer(&config, true);
  if (!writer.write(text)) return 1;

  ZAV::AgentConfig back;
  ZAV::ConfigDataStreamParser parser(text);
  if (!parser.parse(back)) return 1;
  ZAV::String value;
  ZAV::InstanceConfig* instance = back.getInstance("");
  ZAV::ConfigSection* basic = instance ? instance->getBasicSection() : nullptr;
  if (basic == nullptr || !basic->getEntryValue("HOSTNAME", value)) return 1;

  ZAV::CharStar stream = text.c_str(), host = value.c_str();
  std::printf("%sHOSTNAME=%s flags=%u\n", stream.get(), host.get(), TRC1_GetFlags() & TRC1_ERROR);
  return 0;
}
