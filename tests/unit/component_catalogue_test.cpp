/*
 * Exercises the component catalogue requests through the HVSMLib dispatcher: a pcode 3 command
 * lists the libraries in a folder, and a pcode 9 command returns a file's digest. getdllpath maps
 * a name to the library path these commands use. Small helpers build a JSON command, run it on a
 * fresh dispatcher and parse the reply. Most tests compare the whole reply text, including key
 * order and the trailing newline, so any change to reply layout shows up here. Folders come from
 * ScratchFolder, and one test writes into the real component directory and removes its file
 * afterwards.
 */
#include "dispatch/component_catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "dispatch/hvsmlib.h"
#include "json/json_text.h"
#include "platform/product_paths.h"
#include "tests/support/run_as_user.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// Digest the tests expect whenever nothing is read: an empty file, a directory, or a file the
// process may not read.
const std::string kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

using testing_support::ScratchFolder;

// Strict parse. A reply that fails records a test failure showing the raw text, and the empty root
// is still returned, so the caller's checks fail instead of the test stopping.
Json::Value Parse(const std::string& reply) {
  Json::Value root;
  EXPECT_TRUE(ParseStrictJson(reply, root)) << reply;
  return root;
}

// A new dispatcher per call, so no state carries between requests of one test. The return value of
// invoke is ignored and only the reply text is checked.
std::string Invoke(const std::string& command) {
  HVSMLib dispatcher;
  std::string reply;
  dispatcher.invoke(command, reply);
  return reply;
}

// The folder goes into componentpath as a string. getComponentList falls back to the component
// directory when it is not one, as a later test shows.
std::string ListCommand(const std::string& folder) {
  Json::Value command;
  command["pcode"] = 3;
  command["componentpath"] = folder;
  return WriteCompactJson(command);
}

// The list field is one comma-separated string. Collecting it into a set makes the check
// independent of directory order, and an empty list gives an empty set because getline reads
// nothing.
std::set<std::string> ListedNames(const Json::Value& reply) {
  std::set<std::string> names;
  std::stringstream list(reply["list"].asString());
  for (std::string name; std::getline(list, name, ',');) names.insert(name);
  return names;
}

// A name with no slash or backslash goes into the component directory, while one with either is
// used as given. '.dylib' is appended unless the name already ends with it in lower case, so
// 'x.DYLIB' becomes d + 'x.DYLIB.dylib', 'dylib' becomes d + 'dylib.dylib', and '.dylib' stays d +
// '.dylib'.
TEST(GetDllPath, MapsNamesToLibraryPaths) {
  const std::string d = platform::ComponentDirectory();
  const struct {
    std::string name, path;
  } cases[] = {
      {"tarven_ukey", d + "tarven_ukey.dylib"},
      {"tarven_ukey.dylib", d + "tarven_ukey.dylib"},
      {"/opt/x/lib", "/opt/x/lib.dylib"},
      {"/opt/x/lib.dylib", "/opt/x/lib.dylib"},
      {"relative/lib", "relative/lib.dylib"},
      {"dir\\lib.dylib", "dir\\lib.dylib"},
      {"abc", d + "abc.dylib"},
      {"dylib", d + "dylib.dylib"},
      {".dylib", d + ".dylib"},
      {"x.DYLIB", d + "x.DYLIB.dylib"},
  };
  for (const auto& test : cases) EXPECT_EQ(getdllpath(test.name), test.path) << test.name;
  // The expected paths join the directory by plain concatenation, which only works if it ends in a
  // slash.
  EXPECT_EQ(d.back(), '/');
}

// Top-level entries are listed with their suffix, including a hidden one and a directory named
// like a library. A bare '.dylib' and an upper-case suffix are not listed. Libraries in subfolders
// at any depth appear by stem only, so 'old/deeper/y.dylib' is listed as 'y', giving five names in
// all.
TEST(GetComponentList, ListsLibrariesByTheirNamingRules) {
  ScratchFolder folder("catalogue");
  folder.Add("tarven_ukey.dylib");
  folder.Add("readme.txt");
  folder.Add("old/x.dylib");
  folder.Add("old/deeper/y.dylib");
  folder.Add(".dylib");
  folder.Add("CAPS.DYLIB");
  folder.Add(".hidden.dylib");
  // A directory, not a file, showing that entries are matched by name rather than by type.
  fs::create_directories(fs::path(folder.path()) / "bundle.dylib");

  Json::Value reply = Parse(Invoke(ListCommand(folder.path())));
  EXPECT_EQ(reply["ecode"].asInt(), 0);
  EXPECT_EQ(reply["message"].asString(), "成功");
  EXPECT_EQ(ListedNames(reply),
            (std::set<std::string>{"tarven_ukey.dylib", "x", "y", ".hidden.dylib", "bundle.dylib"}));
  EXPECT_EQ(reply["listsize"].asInt(), 5);
}

// The exact text pins the key order, the single entry without a trailing comma and the final
// newline. The folder is sent both with and without a closing slash, and both must give the same
// reply.
TEST(GetComponentList, ReplyBytesForOneLibrary) {
  ScratchFolder folder("catalogue");
  folder.Add("tarven_ukey.dylib");
  folder.Add("readme.txt");
  for (const std::string& path : {folder.path(), folder.path() + "/"}) {
    EXPECT_EQ(Invoke(ListCommand(path)),
              "{\"ecode\":0,\"list\":\"tarven_ukey.dylib\",\"listsize\":1,\"message\":\"成功\"}\n");
  }
}

// An existing empty folder gives ecode 0 with nothing listed. A folder that does not exist gives
// -900 with the same empty list and size 0.
TEST(GetComponentList, EmptyAndMissingFolders) {
  ScratchFolder folder("catalogue");
  EXPECT_EQ(Invoke(ListCommand(folder.path())), "{\"ecode\":0,\"list\":\"\",\"listsize\":0,\"message\":\"成功\"}\n");
  EXPECT_EQ(Invoke(ListCommand(folder.path() + "/missing")),
            "{\"ecode\":-900,\"list\":\"\",\"listsize\":0,\"message\":\"未知错误\"}\n");
  // A file counts as existing, and lists nothing.
  EXPECT_EQ(Invoke(ListCommand(folder.Add("plain.dylib"))),
            "{\"ecode\":0,\"list\":\"\",\"listsize\":0,\"message\":\"成功\"}\n");
}

// Calls getComponentList directly. A non-string componentpath falls back to the component
// directory, so the expected code depends on whether that directory exists on this machine.
TEST(GetComponentList, ComponentPathThatIsNotAStringUsesTheComponentDirectory) {
  std::string reply;
  Json::Value request;
  request["componentpath"] = 7;
  const int code = getComponentList(request, reply);
  std::error_code error;
  EXPECT_EQ(code, fs::exists(platform::ComponentDirectory(), error) ? 0 : -900);
}

// The first check compares the complete reply for a file holding 'abc'. The same digest from the
// stem path shows the suffix is added before the file is opened.
TEST(GetComponentMd5, FingerprintsByPathAndByName) {
  ScratchFolder folder("catalogue");
  const std::string library = folder.Add("abc.dylib", "abc");
  EXPECT_EQ(Invoke("{\"pcode\":9,\"name\":\"" + library + "\"}"),
            "{\"ecode\":0,\"md5\":\"900150983cd24fb0d6963f7d28e17f72\",\"message\":\"成功\"}\n");
  // A path without the suffix gets it appended.
  EXPECT_EQ(Parse(Invoke("{\"pcode\":9,\"name\":\"" + folder.path() + "/abc\"}"))["md5"].asString(),
            "900150983cd24fb0d6963f7d28e17f72");

  // A bare name lives in the component directory.
  fs::create_directories(platform::ComponentDirectory());
  // The pid keeps the name apart from other runs sharing the component directory. EXPECT checks do
  // not stop the test, so the removal below still runs after a failed check.
  const std::string name = "catalogue-test-" + std::to_string(getpid());
  std::ofstream(platform::ComponentDirectory() + name + ".dylib") << "";
  EXPECT_EQ(Parse(Invoke("{\"pcode\":9,\"name\":\"" + name + "\"}"))["md5"].asString(), kEmptyMd5);
  fs::remove(platform::ComponentDirectory() + name + ".dylib");
}

// A missing, empty or non-string name gives -905, and a well-formed name for a file that does not
// exist gives -901. Each failure still carries an empty md5 field.
TEST(GetComponentMd5, ParameterAndExistenceFailures) {
  ScratchFolder folder("catalogue");
  const struct {
    std::string command, reply;
  } cases[] = {
      {"{\"pcode\":9}", "{\"ecode\":-905,\"md5\":\"\",\"message\":\"传入组件库验证参数错误（为空或者长度不对）\"}\n"},
      {"{\"pcode\":9,\"name\":\"\"}", "{\"ecode\":-905,\"md5\":\"\",\"message\":\"传入组件库验证参数错误（为空或者长度不对）\"}\n"},
      {"{\"pcode\":9,\"name\":5}", "{\"ecode\":-905,\"md5\":\"\",\"message\":\"传入组件库验证参数错误（为空或者长度不对）\"}\n"},
      {"{\"pcode\":9,\"name\":\"" + folder.path() + "/none.dylib\"}",
       "{\"ecode\":-901,\"md5\":\"\",\"message\":\"组件库不存在\"}\n"},
  };
  for (const auto& test : cases) EXPECT_EQ(Invoke(test.command), test.reply) << test.command;
}

// A directory named like a library passes the existence check, and reading it yields no bytes.
TEST(GetComponentMd5, DirectoryGivesTheDigestOfEmptyInput) {
  ScratchFolder folder("catalogue");
  const std::string directory = folder.path() + "/folder.dylib";
  fs::create_directories(directory);
  EXPECT_EQ(Parse(Invoke("{\"pcode\":9,\"name\":\"" + directory + "\"}"))["md5"].asString(), kEmptyMd5);
}

// Root reads any file, so there the request runs in a child process that has
// given root up for the "nobody" user.
TEST(GetComponentMd5, FileWithoutReadPermission) {
  // Mode 0 removes all rights on the file, while the folder is set to 0755 so that another user
  // can still reach the file by path. An unreadable file is not reported as an error: the reply is
  // ecode 0 with the empty-input digest.
  ScratchFolder folder("catalogue");
  const std::string locked = folder.Add("locked.dylib", "secret");
  chmod(locked.c_str(), 0);
  chmod(folder.path().c_str(), 0755);
  const std::string command = "{\"pcode\":9,\"name\":\"" + locked + "\"}";
  if (geteuid() != 0) {
    // Stops the test if the file is still readable, since the checks below would then prove
    // nothing.
    ASSERT_NE(access(locked.c_str(), R_OK), 0);
    Json::Value reply = Parse(Invoke(command));
    EXPECT_EQ(reply["ecode"].asInt(), 0);
    EXPECT_EQ(reply["md5"].asString(), kEmptyMd5);
    return;
  }
  // The lambda runs in the child. If the child can still read the file, it returns a non-JSON
  // marker instead of a reply, which then fails the parse and digest checks.
  const auto reply = testing_support::RunAsUser(testing_support::kNobody, [&] {
    return access(locked.c_str(), R_OK) == 0 ? std::string("the file is readable") : Invoke(command);
  });
  // An empty result means the child could not switch user.
  ASSERT_TRUE(reply) << "the child did not become nobody";
  Json::Value parsed = Parse(*reply);
  EXPECT_EQ(parsed["ecode"].asInt(), 0);
  EXPECT_EQ(parsed["md5"].asString(), kEmptyMd5);
}

}  // namespace
