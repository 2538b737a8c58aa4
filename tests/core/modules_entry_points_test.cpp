/*
 * Checks the entry-point registry. entry_points reads the .toml files in the folders named by
 * VELTRIX_TESTER_ENTRY_POINTS, then in the installed folder, and collects the entries of the
 * requested group, each a name and a reference of the form module or module:attribute. Folders
 * keep their listed order, files go by name and entries keep their order in the file, and the
 * registry is reread on each call. Malformed TOML and values of the wrong kind throw errors that
 * begin with the file's path. EntryPoint::load turns a reference into the module or its member,
 * and the TOML reader beneath gets its own tests.
 */
#include "veltrix_tester/core/modules_entry_points.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/plugins.h"
#include "support/temp_dir.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/modules.h"
#include "veltrix_tester/core/toml_file.h"

namespace veltrix_tester::modules {
namespace {

using testing::ScopedModules;
using testing::TempDir;

// Group names used here only, so that an installed registry never mixes in.
constexpr char kGroup[] = "veltrix_test.entry_points";

// Keeps just the names, in the registry's order, so whole sequences compare at once.
std::vector<std::string> names(const std::vector<EntryPoint>& entries) {
  std::vector<std::string> out;
  for (const EntryPoint& entry : entries) out.push_back(entry.name);
  return out;
}

// Each test gets its own variable override, module scope and two empty temporary folders.
class EntryPointsTest : public ::testing::Test {
 protected:
  // Lists the given folders in VELTRIX_TESTER_ENTRY_POINTS.
  void use_folders(const std::string& folders) { variable_.with(kEntryPointsVariable, folders); }

  // with() sets the folder variable, or unsets it when given nullopt, for this test.
  env::ScopedOverride variable_;
  ScopedModules modules_;
  TempDir first_;
  TempDir second_;
};

TEST_F(EntryPointsTest, FoldersInOrderThenFilesByNameThenEntriesAsWritten) {
  first_.write("b.toml", std::string("[\"") + kGroup + "\"]\nfrom_b = \"m.b\"\n");
  // In first_, a.toml comes before b.toml by name, though it is written second. notes.txt lacks
  // the .toml ending and is skipped.
  first_.write("a.toml", std::string("[\"") + kGroup +
                             "\"]\nzeta = \"m.z:load\"\nalpha = \"m.a\"\nmid = \"m.m\"\n");
  first_.write("notes.txt", std::string("[\"") + kGroup + "\"]\nignored = \"x\"\n");
  second_.write("0.toml", std::string("[\"") + kGroup + "\"]\nlast = \"m.l\"\n");
  // Three folders joined by colons. The middle one does not exist and is passed over without
  // error.
  use_folders(first_.path().string() + ":/nonexistent/veltrix_test:" + second_.path().string());

  const std::vector<EntryPoint> entries = entry_points(kGroup);
  // zeta, alpha and mid keep their order in a.toml rather than being sorted.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"zeta", "alpha", "mid", "from_b", "last"}));
  EXPECT_EQ(entries[0].group, kGroup);
  EXPECT_EQ(entries[0].value, "m.z:load");
  // The value splits at the colon into module m.z and attribute load. Without a colon the
  // attribute is empty.
  EXPECT_EQ(entries[0].module(), "m.z");
  EXPECT_EQ(entries[0].attribute(), "load");
  EXPECT_EQ(entries[0].file, first_.path() / "a.toml");
  EXPECT_EQ(entries[1].module(), "m.a");
  EXPECT_EQ(entries[1].attribute(), "");
  // Stable: the same order on every call.
  EXPECT_EQ(names(entry_points(kGroup)), names(entries));
}

TEST_F(EntryPointsTest, GroupsAreTablesNamedByTheirDottedPath) {
  // A dotted header creates nested tables, and a group is named by the dotted path to its table,
  // so it matches the same group as the quoted key in quoted.toml. An inline table under
  // [veltrix_test] forms the group veltrix_test.inline_group.
  first_.write("groups.toml",
               "[veltrix_test.entry_points]\n"  // dotted header: nested tables
               "dotted = \"m.d\"\n"
               "[\"veltrix_test.entry_points.other\"]\n"
               "elsewhere = \"m.e\"\n"
               "[veltrix_test]\n"
               "inline_group = { inline = \"m.i\" }\n");
  second_.write("quoted.toml", "[\"veltrix_test.entry_points\"]\nquoted = \"m.q\"\n");
  use_folders(first_.path().string() + ":" + second_.path().string());
  EXPECT_EQ(names(entry_points(kGroup)), (std::vector<std::string>{"dotted", "quoted"}));
  EXPECT_EQ(names(entry_points("veltrix_test.entry_points.other")),
            std::vector<std::string>{"elsewhere"});
  EXPECT_EQ(names(entry_points("veltrix_test.inline_group")), std::vector<std::string>{"inline"});
  // An absent group gives an empty list, not an error.
  EXPECT_EQ(names(entry_points("veltrix_test.absent")), std::vector<std::string>{});
}

TEST_F(EntryPointsTest, TheRegistryIsReadAfreshAtEveryCall) {
  use_folders(first_.path().string());
  // Nothing is cached: the file written after the first call shows up in the second.
  EXPECT_EQ(names(entry_points(kGroup)), std::vector<std::string>{});
  first_.write("late.toml", std::string("[\"") + kGroup + "\"]\nlate = \"m\"\n");
  EXPECT_EQ(names(entry_points(kGroup)), std::vector<std::string>{"late"});
}

TEST_F(EntryPointsTest, FoldersComeFromTheVariableThenTheInstalledFolder) {
  // The empty segment between the colons is dropped, and the installed folder comes last.
  use_folders("/one::/two");
  EXPECT_EQ(entry_point_folders(),
            (std::vector<std::filesystem::path>{"/one", "/two", installed_entry_points_folder()}));
  // The installed folder path ends in veltrix_tester/entry_points.
  EXPECT_EQ(installed_entry_points_folder().filename(), "entry_points");
  EXPECT_EQ(installed_entry_points_folder().parent_path().filename(), "veltrix_tester");
  // With the variable unset, only the installed folder remains.
  variable_.with(kEntryPointsVariable, std::nullopt);
  EXPECT_EQ(entry_point_folders(),
            std::vector<std::filesystem::path>{installed_entry_points_folder()});
}

TEST_F(EntryPointsTest, BadTomlIsATomlSyntaxErrorNamingTheFileAndLine) {
  first_.write("good.toml", std::string("[\"") + kGroup + "\"]\nok = \"m\"\n");
  const auto bad = first_.write("zz_bad.toml", "[group]\nok = \"m\"\nbroken = \n");
  use_folders(first_.path().string());
  try {
    entry_points(kGroup);
    FAIL() << "no error";
  } catch (const TomlSyntaxError& error) {
    const std::string message = error.what();
    // The message must begin with the file path and a colon.
    EXPECT_EQ(message.rfind(bad.string() + ": ", 0), 0u) << message;
    EXPECT_NE(message.find("(line 3, column"), std::string::npos) << message;
  }
}

TEST_F(EntryPointsTest, ValuesThatAreNeitherTextNorTablesAreValueErrors) {
  // Group g is not the group asked for, so the errors show that every group in a file is checked,
  // not only the requested one. Numbers and arrays are refused, and a key before any table header
  // stands in no group.
  const std::pair<std::string, std::string> cases[] = {
      {"[g]\nn = 3\n", "entry 'n' of group 'g' must be text (an object reference) or a table"},
      {"[g]\nn = [\"m\"]\n",
       "entry 'n' of group 'g' must be text (an object reference) or a table"},
      {"n = \"m\"\n", "entry 'n' stands outside any group table"},
  };
  for (const auto& [content, expected] : cases) {
    // The same file name is rewritten for each case, so the folder holds one case at a time.
    const auto file = first_.write("case.toml", content);
    use_folders(first_.path().string());
    try {
      entry_points(kGroup);
      ADD_FAILURE() << "no error for " << content;
    } catch (const ValueError& error) {
      // The whole message is the file path, a colon and a space, then the reason.
      EXPECT_EQ(std::string(error.what()), file.string() + ": " + expected);
    }
  }
}

TEST_F(EntryPointsTest, LoadReturnsTheReferencedMemberOrTheModule) {
  // colon has nothing after its colon, so it loads the module just as the plain reference does.
  first_.write("plugins.toml", std::string("[\"") + kGroup +
                                   "\"]\n"
                                   "greet = \"greeter:greet\"\n"
                                   "module = \"acme_pkg.x\"\n"
                                   "colon = \"acme_pkg.x:\"\n");
  use_folders(first_.path().string());
  const std::vector<EntryPoint> entries = entry_points(kGroup);
  ASSERT_EQ(entries.size(), 3u);
  // The loaded member is called like a function.
  EXPECT_EQ(entries[0].load()(List{"Eve"}), Value("Hello, Eve!"));
  for (const EntryPoint& entry : {entries[1], entries[2]}) {
    const Value module = entry.load();
    ASSERT_TRUE(module.holds<Module>()) << entry.name;
    // Both references give the module object that the table holds for acme_pkg.x.
    EXPECT_EQ(module.as_object<Module>(), loaded("acme_pkg.x"));
  }
}

TEST_F(EntryPointsTest, LoadFailuresAreLoadErrors) {
  first_.write("plugins.toml", std::string("[\"") + kGroup +
                                   "\"]\n"
                                   "absent_member = \"greeter:nope\"\n"
                                   "extra = \"greeter:greet:extra\"\n"
                                   "absent_module = \"nowhere_pkg.mod:load\"\n");
  use_folders(first_.path().string());
  const std::vector<EntryPoint> entries = entry_points(kGroup);
  ASSERT_EQ(entries.size(), 3u);
  // greeter loads but has no member nope, and the message names the entry, its reference and the
  // cause.
  try {
    entries[0].load();
    FAIL() << "no error";
  } catch (const LoadError& error) {
    EXPECT_STREQ(error.what(),
                 "Entry point 'absent_member' = 'greeter:nope' cannot be loaded: module "
                 "'greeter' has no member 'nope'");
  }
  // Only the first colon splits, so the attribute is greet:extra, which names no member.
  EXPECT_EQ(entries[1].attribute(), "greet:extra");
  EXPECT_THROW(entries[1].load(), LoadError);
  // nowhere_pkg.mod cannot be found at all, and that too is a LoadError.
  EXPECT_THROW(entries[2].load(), LoadError);
}

// ---------------------------------------------------------------------------------------------
// The TOML reader behind the registry

TEST(TomlFileTest, ReadsADocument) {
  TempDir folder;
  const auto file = folder.write("doc.toml", "[networks]\nacme = \"acme_pkg.x:load\"\n");
  // read parses a file into a toml::table, and keys are looked up one table at a time.
  const toml::table document = toml_file::read(file);
  EXPECT_EQ(document["networks"]["acme"].value<std::string>(), "acme_pkg.x:load");
}

TEST(TomlFileTest, FailuresHaveTheirKinds) {
  TempDir folder;
  // A missing file gives FileNotFoundError, while a folder in its place gives the broader
  // FileSystemError.
  EXPECT_THROW(toml_file::read(folder.path() / "missing.toml"), FileNotFoundError);
  EXPECT_THROW(toml_file::read(folder.path()), FileSystemError);
  // TOML text must be valid UTF-8, so a Latin-1 byte in a string is a syntax error, and so is a
  // key defined twice.
  const auto invalid_utf8 = folder.write("latin1.toml", "name = \"caf\xe9\"\n");
  EXPECT_THROW(toml_file::read(invalid_utf8), TomlSyntaxError);
  const auto duplicate = folder.write("dup.toml", "a = 1\na = 2\n");
  EXPECT_THROW(toml_file::read(duplicate), TomlSyntaxError);
  if (geteuid() != 0) {  // root reads everything
    const auto locked = folder.write("locked.toml", "a = 1\n");
    // With every permission removed the open fails, which must come out as FileSystemError, not as
    // a syntax error.
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_THROW(toml_file::read(locked), FileSystemError);
  }
}

// Inputs that fuzzing found to break the TOML library's own checks: table headers whose key
// starts with a character no key may start with (an assertion), and non-ASCII characters where
// white space may stand (an unreachable point). Each is a syntax error that names the source,
// the line and the column.
TEST(TomlFileTest, KeysBrokenByStrayCharactersAreSyntaxErrors) {
  // Headers starting with a NUL, "!", "#" or a control byte, plus non-ASCII bytes after a bare key
  // or after a value.
  const std::string inputs[] = {std::string("[\0]", 3), "[!]", "[ #]", "[[\x7f]]",
                                "[networks]\nacme = \"a.b\"\n[\x01x]",
                                // A non-ASCII character after a bare key (the library's table
                                // of Unicode white space misses it).
                                "nested\xd2\x83"
                                "able = 1",
                                "a\xc3\xa9 = 1", "a = 1 \xe2\xb4\x80"};
  for (const std::string& input : inputs) {
    try {
      // parse takes the text and a source name, and the error message begins with that name.
      toml_file::parse(input, "m.toml");
      ADD_FAILURE() << "parsed: " << input;
    } catch (const TomlSyntaxError& error) {
      EXPECT_THAT(error.what(), ::testing::StartsWith("m.toml: ")) << input;
      EXPECT_THAT(error.what(), ::testing::HasSubstr("(line ")) << input;
    }
  }
}

}  // namespace
}  // namespace veltrix_tester::modules
