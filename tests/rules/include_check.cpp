// Checks the direction of the includes of src/: a file of a room includes only files of its own
// room or of rooms on lower floors, and no files include each other in a circle. Files of src/
// outside every room (the executable's own) stand above all rooms. Each finding is one line,
// file:line first; any finding fails the check.
//
//   include_check <rooms file> <src dir>
//
// The rooms file has a line per room: its name, its floor and the folders (below src/) it is
// made of.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Room {
  std::string name;
  int floor = 0;
  std::vector<std::string> dirs;
};

struct Finding {
  std::string file;  // where it is, as the reader opens it
  int line = 0;
  std::string text;
  auto operator<=>(const Finding&) const = default;
};

struct Include {
  std::string text;  // as written between the quotes
  int line = 0;
  std::optional<std::string> file;  // the file of src/ it names, when one exists
};

std::vector<Room> read_rooms(const fs::path& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "include_check: cannot read " << path.string() << "\n";
    std::exit(2);
  }
  std::vector<Room> rooms;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Room room;
    if (!(fields >> room.name >> room.floor)) continue;
    for (std::string dir; fields >> dir;) room.dirs.push_back(dir);
    rooms.push_back(std::move(room));
  }
  return rooms;
}

// The room whose folder holds `path` (relative to src/), the deepest folder winning.
const Room* room_of(const std::vector<Room>& rooms, const std::string& path) {
  const Room* found = nullptr;
  std::size_t depth = 0;
  for (const Room& room : rooms)
    for (const std::string& dir : room.dirs)
      if (path.starts_with(dir + "/") && dir.size() >= depth) {
        found = &room;
        depth = dir.size();
      }
  return found;
}

// The `#include "…"` lines of a file; angle-bracket includes name other code.
std::vector<Include> quoted_includes(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Include> includes;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') continue;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) continue;
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"') continue;
    const std::size_t end = line.find('"', i + 1);
    if (end == std::string::npos) continue;
    includes.push_back({line.substr(i + 1, end - i - 1), number, std::nullopt});
  }
  return includes;
}

std::string describe(const Room& room) { return room.name + " (floor " + std::to_string(room.floor) + ")"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: include_check <rooms file> <src dir>\n";
    return 2;
  }
  const std::vector<Room> rooms = read_rooms(argv[1]);
  const fs::path src = fs::weakly_canonical(argv[2]);
  std::vector<Finding> findings;
  for (const Room& room : rooms)
    for (const std::string& dir : room.dirs)
      if (!fs::is_directory(src / dir))
        findings.push_back({argv[1], 0, room.name + ": no folder src/" + dir});

  // Every file of src/ with its quoted includes, resolved as the compiler does: beside the file
  // first, then in src/, the one include folder of every room.
  std::map<std::string, std::vector<Include>> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h"))
      files[fs::relative(entry.path(), src).generic_string()] = quoted_includes(entry.path());
  }
  for (auto& [path, includes] : files)
    for (Include& inc : includes) {
      const fs::path beside = (fs::path(path).parent_path() / inc.text).lexically_normal();
      for (const fs::path& candidate : {beside, fs::path(inc.text).lexically_normal()})
        if (files.contains(candidate.generic_string())) {
          inc.file = candidate.generic_string();
          break;
        }
    }

  for (const auto& [path, includes] : files) {
    const Room* from = room_of(rooms, path);
    for (const Include& inc : includes) {
      // A header that no file of src/ is (one the build writes) belongs to the room its path names.
      const Room* to = room_of(rooms, inc.file.value_or(inc.text));
      if (!inc.file && !to) continue;
      const bool allowed = !from || to == from || (to && to->floor < from->floor);
      if (!allowed && !to)
        findings.push_back(
            {"src/" + path, inc.line,
             "includes \"" + inc.text +
                 "\", which is in no room (the files outside the rooms stand above them all)"});
      else if (!allowed)
        findings.push_back({"src/" + path, inc.line,
                            "includes \"" + inc.text + "\" of " + describe(*to) + ", which is not below " +
                                describe(*from)});
    }
  }

  // Circles, each reported once at the include that closes it.
  std::map<std::string, int> state;  // 1 while on the path being walked, 2 once done
  std::vector<std::string> path;
  auto walk = [&](auto& self, const std::string& file) -> void {
    state[file] = 1;
    path.push_back(file);
    for (const Include& inc : files[file]) {
      if (!inc.file) continue;
      if (state[*inc.file] == 1) {
        std::string circle;
        for (auto it = std::find(path.begin(), path.end(), *inc.file); it != path.end(); ++it)
          circle += *it + " -> ";
        findings.push_back({"src/" + file, inc.line, "closes a circle of includes: " + circle + *inc.file});
      } else if (state[*inc.file] == 0) {
        self(self, *inc.file);
      }
    }
    path.pop_back();
    state[file] = 2;
  };
  for (const auto& entry : files)
    if (state[entry.first] == 0) walk(walk, entry.first);

  std::sort(findings.begin(), findings.end());
  for (const Finding& f : findings)
    std::cout << f.file << (f.line ? ":" + std::to_string(f.line) : std::string()) << ": " << f.text << "\n";
  return findings.empty() ? 0 : 1;
}
