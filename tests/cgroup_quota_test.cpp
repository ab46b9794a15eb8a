// The CPU quota read from made-up control-group hierarchies: the lowest on
// the whole path from the process's group up to the top of its mount, in
// either version, wherever the hierarchy is mounted, and nothing from
// files that say anything but a quota.
#include "cgroup_quota.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The groups' files by path; every path asked for is kept.
struct FakeFiles {
  std::map<std::string, std::string> contents;
  std::vector<std::string> asked;
};

bool read_fake(void* context, const char* path, char* text, size_t capacity) {
  auto& files = *static_cast<FakeFiles*>(context);
  files.asked.emplace_back(path);
  const auto found = files.contents.find(path);
  if (found == files.contents.end()) {
    return false;
  }
  const size_t length = std::min(found->second.size(), capacity - 1);
  std::memcpy(text, found->second.data(), length);
  text[length] = '\0';
  return true;
}

int64_t quota_of(const std::string& cgroup, const std::string& mountinfo, FakeFiles& files) {
  static char path[CGROUP_PATH_BYTES];
  return cgroup_quota_processors(cgroup, mountinfo, CgroupFiles{read_fake, &files}, path);
}

// A host's mounts as systemd makes them: version 2 alone, or version 1's
// controllers beside an empty version 2 hierarchy.
const char* const V2_MOUNTS =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n"
    "31 22 0:5 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";
const char* const V1_MOUNTS =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "36 22 0:32 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:10 - cgroup2 "
    "cgroup2 rw,nsdelegate\n"
    "38 36 0:34 / /sys/fs/cgroup/systemd rw,nosuid,nodev,noexec,relatime shared:11 - cgroup "
    "cgroup rw,xattr,name=systemd\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,nosuid,nodev,noexec,relatime shared:15 - cgroup "
    "cgroup rw,cpuset\n"
    "40 36 0:36 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:16 - cgroup "
    "cgroup rw,cpu,cpuacct\n";
const char* const V1_GROUPS =
    "5:cpuset:/\n"
    "4:cpu,cpuacct:/system.slice/job.service\n"
    "1:name=systemd:/system.slice/job.service\n"
    "0::/system.slice/job.service\n";
const char* const V2_GROUP = "0::/system.slice/job.service\n";
const char* const V2_SLICE = "/sys/fs/cgroup/system.slice/cpu.max";
const char* const V2_LEAF = "/sys/fs/cgroup/system.slice/job.service/cpu.max";

TEST(CgroupQuota, TakesTheLowestQuotaOnThePathRoundedUp) {
  struct Case {
    const char* what;
    std::string cgroup;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    int64_t expected;
  };
  const std::string v1_cpu = "/sys/fs/cgroup/cpu,cpuacct";
  const std::vector<Case> cases = {
      {"no control group at all", "", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}, 0},
      {"a group but no mount of its hierarchy",
       V2_GROUP,
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
       {{V2_LEAF, "200000 100000\n"}},
       0},
      {"max everywhere",
       V2_GROUP,
       V2_MOUNTS,
       {{V2_SLICE, "max 100000\n"}, {V2_LEAF, "max 100000\n"}},
       0},
      {"the group's own quota", V2_GROUP, V2_MOUNTS, {{V2_LEAF, "300000 100000\n"}}, 3},
      {"a parent tighter than the group",
       V2_GROUP,
       V2_MOUNTS,
       {{V2_SLICE, "600000 100000\n"}, {V2_LEAF, "max 100000\n"}},
       6},
      {"a parent tighter than a group with a quota",
       V2_GROUP,
       V2_MOUNTS,
       {{V2_SLICE, "600000 100000\n"}, {V2_LEAF, "800000 100000\n"}},
       6},
      {"the group tighter than its parent",
       V2_GROUP,
       V2_MOUNTS,
       {{V2_SLICE, "600000 100000\n"}, {V2_LEAF, "200000 100000\n"}},
       2},
      {"a quota at the top of the hierarchy",
       V2_GROUP,
       V2_MOUNTS,
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}, {V2_LEAF, "800000 100000\n"}},
       1},
      {"1.5 processors", V2_GROUP, V2_MOUNTS, {{V2_LEAF, "150000 100000\n"}}, 2},
      {"a little over 1", V2_GROUP, V2_MOUNTS, {{V2_LEAF, "100001 100000\n"}}, 2},
      {"a little of one", V2_GROUP, V2_MOUNTS, {{V2_LEAF, "1 100000\n"}}, 1},
      {"a periods' worth", V2_GROUP, V2_MOUNTS, {{V2_LEAF, "400000 100000\n"}}, 4},
      {"more than 32 bits of processors",
       V2_GROUP,
       V2_MOUNTS,
       {{V2_LEAF, "4294967297000 1000\n"}},
       4294967297},
      {"the largest quota, over a period that rounds it up",
       V2_GROUP,
       V2_MOUNTS,
       {{V2_LEAF, "9223372036854775807 2\n"}},
       4611686018427387904},
      {"no line feed", V2_GROUP, V2_MOUNTS, {{V2_LEAF, "200000 100000"}}, 2},
      {"v1: the controller's own hierarchy, its group's quota",
       V1_GROUPS,
       V1_MOUNTS,
       {{v1_cpu + "/system.slice/job.service/cpu.cfs_quota_us", "250000\n"},
        {v1_cpu + "/system.slice/job.service/cpu.cfs_period_us", "100000\n"},
        // The empty version 2 hierarchy beside it is not the cpu
        // controller's.
        {"/sys/fs/cgroup/unified/system.slice/job.service/cpu.max", "100000 100000\n"}},
       3},
      {"v1: -1 everywhere",
       V1_GROUPS,
       V1_MOUNTS,
       {{v1_cpu + "/system.slice/job.service/cpu.cfs_quota_us", "-1\n"},
        {v1_cpu + "/system.slice/job.service/cpu.cfs_period_us", "100000\n"},
        {v1_cpu + "/system.slice/cpu.cfs_quota_us", "-1\n"},
        {v1_cpu + "/system.slice/cpu.cfs_period_us", "100000\n"},
        {v1_cpu + "/cpu.cfs_quota_us", "-1\n"},
        {v1_cpu + "/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1: a parent's quota",
       V1_GROUPS,
       V1_MOUNTS,
       {{v1_cpu + "/system.slice/job.service/cpu.cfs_quota_us", "-1\n"},
        {v1_cpu + "/system.slice/job.service/cpu.cfs_period_us", "100000\n"},
        {v1_cpu + "/system.slice/cpu.cfs_quota_us", "50000\n"},
        {v1_cpu + "/system.slice/cpu.cfs_period_us", "10000\n"}},
       5},
      {"v1: a quota without its period",
       V1_GROUPS,
       V1_MOUNTS,
       {{v1_cpu + "/system.slice/job.service/cpu.cfs_quota_us", "200000\n"}},
       0},
      {"v1: a period of 0",
       V1_GROUPS,
       V1_MOUNTS,
       {{v1_cpu + "/system.slice/job.service/cpu.cfs_quota_us", "200000\n"},
        {v1_cpu + "/system.slice/job.service/cpu.cfs_period_us", "0\n"}},
       0},
      {"v1: the cpu controller alone, at a place of its own",
       "3:cpu:/batch\n0::/\n",
       "50 22 0:40 / /cg/cpu rw - cgroup none rw,cpu\n",
       {{"/cg/cpu/batch/cpu.cfs_quota_us", "700000\n"},
        {"/cg/cpu/batch/cpu.cfs_period_us", "100000\n"}},
       7},
      {"a hierarchy mounted at an unusual place",
       "0::/jobs/one\n",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "61 22 0:50 / /run/groups rw,relatime - cgroup2 none rw\n",
       {{"/run/groups/jobs/cpu.max", "400000 100000\n"},
        {"/run/groups/jobs/one/cpu.max", "max 100000\n"}},
       4},
      {"a hierarchy mounted over the whole tree",
       "0::/jobs/one\n",
       "61 1 0:50 / / rw,relatime - cgroup2 none rw\n",
       {{"/jobs/cpu.max", "400000 100000\n"}},
       4},
      {"a mount point with an escaped space and backslash",
       "0::/jobs/one\n",
       "61 22 0:50 / /mnt/control\\040groups\\134x rw,relatime - cgroup2 none rw\n",
       {{"/mnt/control groups\\x/jobs/one/cpu.max", "300000 100000\n"}},
       3},
      {"a mount point with a broken escape",
       "0::/jobs/one\n",
       "61 22 0:50 / /mnt/control\\04 rw,relatime - cgroup2 none rw\n",
       {{"/mnt/control\\04/jobs/one/cpu.max", "300000 100000\n"}},
       0},
      {"optional fields before the separator",
       V2_GROUP,
       "30 22 0:26 / /sys/fs/cgroup rw shared:4 master:2 propagate_from:1 - cgroup2 cgroup2 rw\n",
       {{V2_LEAF, "300000 100000\n"}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFiles files{c.files, {}};
    EXPECT_EQ(quota_of(c.cgroup, c.mountinfo, files), c.expected);
  }
}

TEST(CgroupQuota, SetsNoLimitForFilesThatSayAnythingButAQuota) {
  // Each as the group's cpu.max, under a parent whose quota is 9: the
  // level sets none, and the parent's still counts.
  const std::string texts[] = {
      "max 100000\n",
      "0 100000\n",
      "-5 100000\n",
      "100000 0\n",
      "100000 -100000\n",
      "",
      "\n",
      "garbage\n",
      "100000\n",
      "100000  100000\n",
      "100000 100000 7\n",
      "+100000 100000\n",
      "100000 100000\n\n",
      "0x100 100000\n",
      "1e6 100000\n",
      "99999999999999999999 100000\n",
      "100000 99999999999999999999\n",
      // Longer than any file the kernel writes there, a quota of 1 in its
      // first 63 bytes.
      "100000 " + std::string(50, '0') + "100000" + "0\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::Message() << "cpu.max \"" << text << "\"");
    FakeFiles files{{{V2_SLICE, "900000 100000\n"}, {V2_LEAF, text}}, {}};
    EXPECT_EQ(quota_of(V2_GROUP, V2_MOUNTS, files), 9);
  }
}

TEST(CgroupQuota, ReadsFromTheLeafUpToTheMountsRootAndNoHigher) {
  // A group seen through a mount of part of the hierarchy (a container's
  // /sys/fs/cgroup without a namespace of its own, or inside a namespace):
  // the mount's root is the group "/docker/abc", and /proc/self/cgroup
  // gives the path from the hierarchy's top.
  const std::string mount =
      "700 600 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n";
  FakeFiles files{{{"/sys/fs/cgroup/job/cpu.max", "max 100000\n"},
                   {"/sys/fs/cgroup/cpu.max", "200000 100000\n"},
                   // The same file name above the mount's root, which the
                   // process cannot see: never asked for.
                   {"/sys/fs/cpu.max", "100000 100000\n"}},
                  {}};
  EXPECT_EQ(quota_of("0::/docker/abc/job\n", mount, files), 2);
  const std::vector<std::string> levels = {"/sys/fs/cgroup/job/cpu.max", "/sys/fs/cgroup/cpu.max"};
  EXPECT_EQ(files.asked, levels);

  // The group at the mount's root itself, and the root's trailing slash.
  files.asked.clear();
  EXPECT_EQ(quota_of("0::/docker/abc/\n", mount, files), 2);
  EXPECT_EQ(files.asked, std::vector<std::string>{"/sys/fs/cgroup/cpu.max"});

  // Groups the mount does not hold: a sibling whose name starts the same,
  // one above its root, and one outside the namespace's view ("/.."): no
  // file is read for them.
  for (const char* cgroup : {"0::/docker/abcd/job\n", "0::/docker\n", "0::/../docker/abc\n",
                             "0::/docker/abc/../../etc\n"}) {
    SCOPED_TRACE(cgroup);
    files.asked.clear();
    EXPECT_EQ(quota_of(cgroup, mount, files), 0);
    EXPECT_TRUE(files.asked.empty());
  }

  // Of two mounts of the hierarchy, the one that holds the group.
  files.asked.clear();
  const std::string two_mounts =
      "699 600 0:26 /docker/other /sys/fs/cgroup/other ro - cgroup2 cgroup2 rw\n" + mount;
  EXPECT_EQ(quota_of("0::/docker/abc/job\n", two_mounts, files), 2);
  EXPECT_EQ(files.asked, levels);

  // A cgroup namespace whose mount root lies at the namespace's own top,
  // whatever the host calls it: the paths agree as they are.
  files.asked.clear();
  EXPECT_EQ(quota_of("0::/job\n", "700 600 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", files),
            2);
  EXPECT_EQ(files.asked, levels);
}

TEST(CgroupQuota, UsesNoLineCutShortNorAPathTooLongForItsRoom) {
  // /proc/self/mountinfo read into a buffer too small for it ends part way
  // through a line: the mount point there may be cut short too.
  FakeFiles files{{{"/sys/fs/cgroup/cpu.max", "200000 100000\n"},
                   {"/sys/fs/cgroup/job/cpu.max", "300000 100000\n"}},
                  {}};
  EXPECT_EQ(quota_of("0::/job\n", "30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", files), 0);
  EXPECT_EQ(quota_of("0::/job", "30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", files), 0);
  EXPECT_TRUE(files.asked.empty());

  // A group whose path leaves no room for the file names: nothing is read,
  // and nothing is written past the room.
  const std::string deep = "/" + std::string(CGROUP_PATH_BYTES, 'a');
  files.contents["/sys/fs/cgroup" + deep + "/cpu.max"] = "100000 100000\n";
  EXPECT_EQ(quota_of("0::" + deep + "\n", V2_MOUNTS, files), 0);
  EXPECT_TRUE(files.asked.empty());

  // A group's directory as long as the kernel's paths go (4095 bytes and
  // the null) is read.
  const std::string longest = "/" + std::string(4095 - std::strlen("/sys/fs/cgroup/"), 'b');
  files.contents["/sys/fs/cgroup" + longest + "/cpu.max"] = "100000 100000\n";
  EXPECT_EQ(quota_of("0::" + longest + "\n", V2_MOUNTS, files), 1);
}

}  // namespace
