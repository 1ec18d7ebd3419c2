// Faults found by fuzzing and by review while hardening the service, each
// kept as a case of its own so that it stays fixed.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "dispatch/hvsmlib.h"
#include "json/json_text.h"
#include "tests/support/flipping_links.h"
#include "tests/support/scratch_folder.h"

namespace {

using testing_support::LoadCounts;
using testing_support::LoadThroughFlippingLinks;
using testing_support::ScratchFolder;

Json::Value Invoke(const Json::Value& command) {
  HVSMLib dispatcher;
  std::string reply;
  dispatcher.invoke(WriteCompactJson(command), reply);
  Json::Value root;
  EXPECT_TRUE(ParseStrictJson(reply, root)) << reply;
  return root;
}

// A component name with a zero byte: the system calls see only the text in
// front of it, so the ".dylib" appended to the name (and the ".sig" of the
// signature file) never reached them, and any file, not only a library,
// could be fingerprinted or checked as one.
TEST(Hardening, ComponentNameWithAZeroByteNamesNoFile) {
  ScratchFolder folder("hardening");
  const std::string file = folder.Add("notes", "not a library");
  const std::string name = file + std::string(1, '\0');
  for (int pcode : {0, 9}) {
    Json::Value command(Json::objectValue);
    command["pcode"] = pcode;
    command["name"] = name;
    const Json::Value reply = Invoke(command);
    EXPECT_EQ(reply["ecode"].asInt(), -901) << "pcode " << pcode;
    if (pcode == 9) {
      EXPECT_EQ(reply["md5"].asString(), "");
    }
  }
  // The same file is still unreachable without the zero byte.
  Json::Value command(Json::objectValue);
  command["pcode"] = 9;
  command["name"] = file;
  EXPECT_EQ(Invoke(command)["ecode"].asInt(), -901);
}

// A component was checked by its path and then opened by its path again: a
// link flipped in between loaded a library whose signature was never
// checked.  Here links flip between a signed component and another library
// that the signature file does not fit, while components are loaded through
// them again and again; the other library must never be loaded (its
// constructors would have run).
TEST(Hardening, ComponentLoadsOnlyTheFileItChecked) {
  ScratchFolder folder("hardening");
  const std::filesystem::path components(TEST_COMPONENT_DIR);
  const LoadCounts counts = LoadThroughFlippingLinks(
      folder.path(), components / "component_echo0.dylib", components / "component_silent.dylib",
      std::chrono::seconds(3), -903, [](const std::string& link) {
        Json::Value load(Json::objectValue);
        load["pcode"] = 0;
        load["name"] = link;
        return Invoke(load)["ecode"].asInt();
      });
  SCOPED_TRACE(counts.Text());
  EXPECT_GT(counts.loaded, 0);
  EXPECT_EQ(counts.other, 0);
  EXPECT_EQ(dlopen(counts.otherCopy.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << "the unchecked library was loaded";
}

}  // namespace
