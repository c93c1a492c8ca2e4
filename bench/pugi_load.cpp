// The end-to-end baseline of `zavagt config check`: what a user who keeps the configuration as
// XML runs to load it with pugixml, from process start to exit.
#include <pugixml.hpp>

int main(int argc, char** argv) {
  pugi::xml_document doc;
  return argc == 2 && doc.load_file(argv[1]) ? 0 : 1;
}
