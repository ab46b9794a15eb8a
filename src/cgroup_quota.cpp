// Linux's control groups read for their CPU quota (see cgroup_quota.hpp).
#include "cgroup_quota.hpp"

#include <charconv>
#include <cstring>

namespace {

using std::string_view;

// The longest file name read in a group, with its slash.
constexpr string_view V2_MAX = "/cpu.max";
constexpr string_view V1_QUOTA = "/cpu.cfs_quota_us";
constexpr string_view V1_PERIOD = "/cpu.cfs_period_us";
static_assert(V1_PERIOD.size() + 1 <= CGROUP_PATH_BYTES - 4096);

// Takes the text up to the first separator into field and leaves the rest
// after it; false where there is no separator.
bool next_field(string_view& text, char separator, string_view& field) {
  const size_t end = text.find(separator);
  if (end == string_view::npos) {
    return false;
  }
  field = text.substr(0, end);
  text.remove_prefix(end + 1);
  return true;
}

// Takes the next whole line of text (without its line feed) into line;
// false at the end, and for a last line cut short.
bool next_line(string_view& text, string_view& line) { return next_field(text, '\n', line); }

// Whether a comma-separated list has the item.
bool lists(string_view list, string_view item) {
  string_view entry;
  while (next_field(list, ',', entry)) {
    if (entry == item) {
      return true;
    }
  }
  return list == item;
}

// Copies a path from mountinfo into out, undoing the kernel's escapes
// there (a space, a tab, a line feed and the backslash itself become a
// backslash and three octal digits, "\040" for a space). Returns the length
// written, or -1 for a broken escape or a path longer than capacity.
ptrdiff_t unescape(string_view escaped, char* out, size_t capacity) {
  size_t length = 0;
  for (size_t i = 0; i < escaped.size(); ++length) {
    if (length == capacity) {
      return -1;
    }
    if (escaped[i] != '\\') {
      out[length] = escaped[i++];
      continue;
    }
    if (escaped.size() - i < 4) {
      return -1;
    }
    unsigned value = 0;
    for (size_t digit = 1; digit <= 3; ++digit) {
      const char c = escaped[i + digit];
      if (c < '0' || c > '7') {
        return -1;
      }
      value = value * 8 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xff) {
      return -1;
    }
    out[length] = static_cast<char>(value);
    i += 4;
  }
  return static_cast<ptrdiff_t>(length);
}

// The process's group in the hierarchy with the cpu controller, as
// /proc/self/cgroup gives it: lines "ID:CONTROLLERS:PATH", version 2's with
// ID 0 and no controllers.
struct Group {
  string_view path;
  bool version1 = false;
  bool found = false;
};

Group cpu_group(string_view cgroup) {
  Group group;
  string_view line;
  while (next_line(cgroup, line)) {
    string_view id;
    string_view controllers;
    if (!next_field(line, ':', id) || !next_field(line, ':', controllers)) {
      continue;
    }
    if (id != "0" && lists(controllers, "cpu")) {
      // A controller is in one hierarchy only: where version 1 has it,
      // version 2's has not.
      return {line, true, true};
    }
    if (id == "0" && controllers.empty()) {
      group = {line, false, true};
    }
  }
  return group;
}

// Whether the group lies at or below the mount's root, both paths from the
// top that the process sees ("/" for all of it); if so, relative becomes
// the part below the root, "" or "/A/B".
bool below_root(string_view group, string_view root, string_view& relative) {
  if (root == "/") {
    root = "";
  }
  if (group.substr(0, root.size()) != root) {
    return false;
  }
  relative = group.substr(root.size());
  if (!relative.empty() && relative.front() != '/') {
    return false;  // a sibling whose name starts the same: "/a" and "/ab"
  }
  while (!relative.empty() && relative.back() == '/') {
    relative.remove_suffix(1);
  }
  return true;
}

// A path that climbs ("/.."): a group outside the part of the hierarchy
// that the process's namespace shows, which no mount here reaches.
bool climbs(string_view path) {
  string_view rest = path;
  string_view part;
  while (next_field(rest, '/', part)) {
    if (part == "..") {
      return true;
    }
  }
  return rest == "..";
}

// Writes the directory of the group into path, from the first mount of its
// hierarchy that holds it: mountinfo's lines are
//   ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
// where a version 1 hierarchy lists its controllers in the super options.
// Returns the length of the mount point in path (0 for "/") and sets
// *length to the directory's; -1 where no mount holds the group.
ptrdiff_t group_directory(string_view mountinfo, const Group& group,
                          char (&path)[CGROUP_PATH_BYTES], size_t* length) {
  constexpr size_t room = CGROUP_PATH_BYTES - V1_PERIOD.size() - 1;
  string_view line;
  while (next_line(mountinfo, line)) {
    string_view root;
    string_view mount_point;
    string_view field;  // those not needed
    bool fields = next_field(line, ' ', field) && next_field(line, ' ', field) &&
                  next_field(line, ' ', field) && next_field(line, ' ', root) &&
                  next_field(line, ' ', mount_point);
    // The options, any optional fields, and the "-" that ends them.
    do {
      fields = fields && next_field(line, ' ', field);
    } while (fields && field != "-");
    string_view type;
    string_view source;
    if (!fields || !next_field(line, ' ', type) || !next_field(line, ' ', source)) {
      continue;
    }
    const bool hierarchy =
        group.version1 ? type == "cgroup" && lists(line, "cpu") : type == "cgroup2";
    if (!hierarchy) {
      continue;
    }
    // The root first, in the room the directory takes next.
    const ptrdiff_t root_length = unescape(root, path, room);
    string_view relative;
    if (root_length < 0 ||
        !below_root(group.path, {path, static_cast<size_t>(root_length)}, relative)) {
      continue;
    }
    ptrdiff_t mount_length = unescape(mount_point, path, room);
    if (mount_length < 0) {
      continue;
    }
    if (mount_length == 1 && path[0] == '/') {
      mount_length = 0;  // the hierarchy over the whole tree: no "//A"
    }
    if (relative.size() > room - static_cast<size_t>(mount_length)) {
      return -1;
    }
    std::memcpy(path + mount_length, relative.data(), relative.size());
    *length = static_cast<size_t>(mount_length) + relative.size();
    return mount_length;
  }
  return -1;
}

// A whole decimal number in 64 bits and nothing else; false for anything
// else, one too large included.
bool whole_number(string_view text, int64_t& value) {
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc{} && stop == end && !text.empty();
}

// Reads the file at path + length + name into text, without its trailing
// line feed; false where it cannot be read, or fills the buffer (longer
// than any the kernel writes there).
bool read_group_file(const CgroupFiles& files, char (&path)[CGROUP_PATH_BYTES], size_t length,
                     string_view name, char (&text)[64], string_view& contents) {
  std::memcpy(path + length, name.data(), name.size());
  path[length + name.size()] = '\0';
  if (!files.read(files.context, path, text, sizeof text)) {
    return false;
  }
  contents = {text, std::strlen(text)};
  if (contents.size() >= sizeof text - 1) {
    return false;
  }
  if (!contents.empty() && contents.back() == '\n') {
    contents.remove_suffix(1);
  }
  return true;
}

// Whole processors for quota over period, rounded up; 0 for no quota.
int64_t processors(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) {
    return 0;
  }
  // Not (quota + period - 1) / period, which overflows near the top.
  return quota / period + (quota % period != 0 ? 1 : 0);
}

// The processors the quota of the group whose directory is path[0, length)
// allows; 0 where it sets none.
int64_t level_processors(const CgroupFiles& files, bool version1, char (&path)[CGROUP_PATH_BYTES],
                         size_t length) {
  char text[64];
  string_view contents;
  int64_t quota = 0;
  int64_t period = 0;
  if (version1) {
    if (!read_group_file(files, path, length, V1_QUOTA, text, contents) ||
        !whole_number(contents, quota) || quota <= 0 ||
        !read_group_file(files, path, length, V1_PERIOD, text, contents) ||
        !whole_number(contents, period)) {
      return 0;
    }
    return processors(quota, period);
  }
  string_view quota_text;
  if (!read_group_file(files, path, length, V2_MAX, text, contents) ||
      !next_field(contents, ' ', quota_text) || !whole_number(quota_text, quota) ||
      !whole_number(contents, period)) {
    return 0;  // "max" among them
  }
  return processors(quota, period);
}

}  // namespace

int64_t cgroup_quota_processors(string_view cgroup, string_view mountinfo, const CgroupFiles& files,
                                char (&path)[CGROUP_PATH_BYTES]) {
  const Group group = cpu_group(cgroup);
  if (!group.found || climbs(group.path)) {
    return 0;
  }
  size_t length = 0;
  const ptrdiff_t top = group_directory(mountinfo, group, path, &length);
  if (top < 0) {
    return 0;
  }
  // A quota on any group above binds the groups below it: from the
  // process's group up to the top of the mount, the lowest.
  int64_t lowest = 0;
  for (;;) {
    const int64_t level = level_processors(files, group.version1, path, length);
    if (level > 0 && (lowest == 0 || level < lowest)) {
      lowest = level;
    }
    if (length <= static_cast<size_t>(top)) {
      break;
    }
    while (length > static_cast<size_t>(top) && path[length - 1] != '/') {
      --length;
    }
    length = length > static_cast<size_t>(top) ? length - 1 : length;
  }
  return lowest;
}
