// The tightest CPU quota on the process's control-group path, from the
// texts of /proc/self/cgroup and /proc/self/mountinfo and the groups' own
// files: the part of platform_processor_count (platform_thread_posix.cpp)
// that reads Linux's control groups, kept apart from the system so that it
// can be given made-up hierarchies. Nothing here allocates: the files are
// read into fixed buffers, the group's path into the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Where the groups' files are read from: the system's files, or a table.
struct CgroupFiles {
  // Reads the file at path into text, at most capacity - 1 bytes, null
  // terminated; false where it cannot be read.
  bool (*read)(void* context, const char* path, char* text, size_t capacity);
  void* context;
};

// Room for the path of a group's file: the longest path the kernel takes,
// and the longest file name read in each group.
inline constexpr size_t CGROUP_PATH_BYTES = 4096 + 32;

// The processors the tightest CPU quota allows on the path from the
// process's control group up to the top of the hierarchy that the process
// sees, each level's quota rounded up to whole processors; 0 where no level
// sets one. cgroup and mountinfo are those two files' texts (a last line
// without its line feed, cut short, is not used). The hierarchy is the one
// with the cpu controller: version 1's where it has it ("QUOTA" in
// cpu.cfs_quota_us, -1 for none, over cpu.cfs_period_us), version 2's
// otherwise ("QUOTA PERIOD" in cpu.max, "max" for none); its place comes
// from the mount whose root holds the group. A level whose files are
// missing, unreadable or say anything else (a quota or period of 0 or
// less) sets no quota. path is the room for the files' paths.
int64_t cgroup_quota_processors(std::string_view cgroup, std::string_view mountinfo,
                                const CgroupFiles& files, char (&path)[CGROUP_PATH_BYTES]);
