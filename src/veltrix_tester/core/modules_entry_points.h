// The entry-point registry: named objects that installed plug-ins offer, listed by group.
//
// Registry files are TOML documents named `*.toml` in the registry folders: first the folders
// of VELTRIX_TESTER_ENTRY_POINTS (":"-separated, in that order), then
// <install prefix>/share/veltrix_tester/entry_points. Missing folders are skipped. Each table is
// a group, named by its dotted path, so `["veltrix_tester.networks"]` and
// `[veltrix_tester.networks]` both name the group "veltrix_tester.networks". Each text value of
// a table is an entry: its key is the entry's name, its value an object reference
// "dotted.module[:attribute]":
//
//   [veltrix_tester.networks]
//   acme = "acme_pkg.network:load_network"
//
// Order: folders in the order above, the files of a folder in name order, the entries of a file
// in the order they are written. The registry is read afresh at every call, nothing is cached.
//
// Threads: safe to call from any thread.
#ifndef VELTRIX_TESTER_CORE_MODULES_ENTRY_POINTS_H_
#define VELTRIX_TESTER_CORE_MODULES_ENTRY_POINTS_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix_tester/core/modules_value.h"

namespace veltrix_tester::modules {

// The environment variable listing extra registry folders.
inline constexpr char kEntryPointsVariable[] = "VELTRIX_TESTER_ENTRY_POINTS";

// One registry entry.
struct EntryPoint {
  std::string group;
  std::string name;
  std::string value;           // the object reference, as written
  std::filesystem::path file;  // the registry file that declares it

  // The module part of `value`: the text before its first ":" (all of it without one).
  std::string module() const;
  // The attribute part of `value`: the text after its first ":" (empty without one).
  std::string attribute() const;
  // The referenced object: loads the module (modules::load; its errors propagate) and returns
  // its member named by the attribute part, or, when that part is empty, a handle on the module
  // itself (`Value::object(ModulePtr)`). LoadError when the module has no such member.
  Value load() const;
};

// The entries of `group`, in registry order. TomlSyntaxError when a registry file is not valid
// TOML, FileSystemError when one cannot be read, ValueError when a file holds a value that is
// neither a table nor text (or text outside any table).
std::vector<EntryPoint> entry_points(std::string_view group);

// The registry folders, in search order: those of VELTRIX_TESTER_ENTRY_POINTS (empty items
// skipped), then the installed folder.
std::vector<std::filesystem::path> entry_point_folders();

// <install prefix>/share/veltrix_tester/entry_points.
std::filesystem::path installed_entry_points_folder();

}  // namespace veltrix_tester::modules

#endif  // VELTRIX_TESTER_CORE_MODULES_ENTRY_POINTS_H_
