// The set-aside area of given-up items: every item a whole file on the medium, kept across a
// reopen, within its bound (the oldest dropped first), and never in a place that is not its own.

#include "spool/set_aside.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace appmeter::spool {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Passes the size beside the pointer, so a zero byte inside the string is stored and counted like
// the others.
bool put(SetAside& a, std::string_view label, const std::string& bytes) {
  return a.put(label, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The area's file names, sorted.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator gives entries in no fixed order, so the list is sorted before it is compared. The
  // numbers are padded to eight digits, which makes name order the order of putting. A missing
  // folder throws here.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SetAsideTest : public ::testing::Test {
 protected:
  SetAside::Options options(uint64_t max_bytes = 1024 * 1024, size_t max_items = 1024) {
    // The parent is a subfolder of the temporary one, not that folder itself, so the tests can see
    // it being made or put something else in its place first.
    return {.parent = (dir_ / "spool").string(), .max_bytes = max_bytes, .max_items = max_items};
  }
  fs::path area() const { return dir_ / "spool" / kSetAsideFolder; }
  TempDir dir_;
};

TEST_F(SetAsideTest, ItemsAreWholeFilesThatSurviveAReopenAndNumberOn) {
  {
    SetAside a;
    a.configure(options());
    // The explicit length 8 covers "70", the zero byte and "block" (2 + 1 + 5). Built from the
    // literal alone, the string would end after "70" and the test would no longer show that binary
    // bytes survive.
    ASSERT_TRUE(put(a, kLabelDtgBlock, std::string("70\0block", 8)));
    ASSERT_TRUE(put(a, kLabelButtonReport, "{\"n\":1}"));
    EXPECT_EQ(a.stats().items, 2u);
    // 8 bytes of block and 7 of JSON: the sum counts contents only, not names.
    EXPECT_EQ(a.stats().bytes, 15u);
  }
  // The spool folder and the area were made for it, the daemon's user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(area().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(names(area()),
            (std::vector<std::string>{"00000001.dtg.block", "00000002.authority.btn.json"}));
  EXPECT_EQ(test_support::read_file(area() / "00000001.dtg.block"), std::string("70\0block", 8));

  SetAside again;
  again.configure(options());
  // Opened before any put, so the counts that follow can only come from the files found on the
  // medium.
  ASSERT_TRUE(again.open());
  EXPECT_EQ(again.stats().items, 2u);
  EXPECT_EQ(again.stats().bytes, 15u);
  // Two items are on the medium, so this one must become number 3. Starting again at 1 would break
  // the order by age that dropping relies on.
  ASSERT_TRUE(put(again, kLabelDriveEvent, "http://x/y?z=1"));
  EXPECT_TRUE(fs::exists(area() / "00000003.drive_events.url"));
}

TEST_F(SetAsideTest, TheOldestGoFirstToKeepTheBound) {
  struct Case {
    const char* legend;
    uint64_t max_bytes;
    size_t max_items;
    // With a bound of 25, the third item would make 30 bytes, so item 1 goes; the same happens at
    // items 4 and 5, leaving 4 and 5 with 20 bytes. A sum equal to the bound is allowed, and the
    // newest item stays even when it alone exceeds the bound.
    std::vector<std::string> left;  // after items 1..5 of 10 bytes each
  } cases[] = {
      {"by bytes: 25 hold two", 25, 100, {"00000004.dtg.block", "00000005.dtg.block"}},
      {"by bytes: exactly 30 hold three",
       30,
       100,
       {"00000003.dtg.block", "00000004.dtg.block", "00000005.dtg.block"}},
      {"by number: three",
       1000,
       3,
       {"00000003.dtg.block", "00000004.dtg.block", "00000005.dtg.block"}},
      {"an item larger than the bound is kept alone", 5, 100, {"00000005.dtg.block"}},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case makes the numbers start at 1 again.
    TempDir dir;
    SetAside a;
    a.configure(
        {.parent = (dir / "spool").string(), .max_bytes = c.max_bytes, .max_items = c.max_items});
    // Each item has its own letter: item 1 is ten b's and item 5 ten f's, so the content check
    // below can tell the newest from the others.
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(put(a, kLabelDtgBlock, std::string(10, 'a' + i)));
    EXPECT_EQ(names(dir / "spool" / kSetAsideFolder), c.left) << c.legend;
    EXPECT_EQ(a.stats().items, c.left.size()) << c.legend;
    EXPECT_EQ(a.stats().dropped, 5 - c.left.size()) << c.legend;
    // The newest is the last one put.
    EXPECT_EQ(test_support::read_file(dir / "spool" / kSetAsideFolder / "00000005.dtg.block"),
              std::string(10, 'f'))
        << c.legend;
  }
}

TEST_F(SetAsideTest, TheBoundHoldsAcrossAReopenOfAFullerArea) {
  {
    SetAside a;
    a.configure(options(1000));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(put(a, kLabelDtgBlock, std::string(10, 'x')));
  }
  SetAside small;
  small.configure(options(30));  // a smaller bound after a change of the spool's
  // Put without an open() first, so put itself must take in the six files already there. The
  // seventh item makes 70 bytes, and four must go to come down to 30, not just one.
  ASSERT_TRUE(put(small, kLabelDtgBlock, std::string(10, 'y')));
  EXPECT_EQ(names(area()), (std::vector<std::string>{"00000005.dtg.block", "00000006.dtg.block",
                                                     "00000007.dtg.block"}));
}

// A file cut at a power cut never stood under an item's name; the open removes it, and leaves
// alone what is not the area's.
TEST_F(SetAsideTest, AnOpenRemovesLeftOverTemporaryFilesAndLeavesOthersAlone) {
  fs::create_directories(area());
  test_support::write_file(area() / "00000004.dtg.block", "kept");
  // Its number is higher than the kept item's. It must be neither counted nor allowed to push the
  // numbering on, so the next put below gets number 5, not 6.
  test_support::write_file(area() / "00000005.dtg.block.tmp", "cut sh");
  test_support::write_file(area() / "notes.txt", "the engineer's");
  SetAside a;
  a.configure(options());
  ASSERT_TRUE(a.open());
  EXPECT_EQ(a.stats().items, 1u);
  EXPECT_EQ(names(area()), (std::vector<std::string>{"00000004.dtg.block", "notes.txt"}));
  ASSERT_TRUE(put(a, kLabelDtgBlock, "next"));
  EXPECT_TRUE(fs::exists(area() / "00000005.dtg.block"));
}

TEST_F(SetAsideTest, APlaceThatIsNotItsOwnKeepsNothing) {
  struct Case {
    const char* legend;
    // A plain function pointer is enough, as the lambdas capture nothing; each gets the spool's
    // path before anything exists there.
    void (*make)(const fs::path& spool);
  } cases[] = {
      {"a file in the area's place",
       [](const fs::path& spool) {
         fs::create_directories(spool);
         test_support::write_file(spool / kSetAsideFolder, "x");
       }},
      {"a symbolic link in the area's place",
       [](const fs::path& spool) {
         fs::create_directories(spool);
         // The link's target is a real, empty folder beside the spool. A link that was followed
         // would therefore work, and leave something there for the last check of the loop to find.
         fs::create_directories(spool.parent_path() / "elsewhere");
         fs::create_directory_symlink(spool.parent_path() / "elsewhere", spool / kSetAsideFolder);
       }},
      {"a symbolic link in the spool folder's place",
       [](const fs::path& spool) {
         fs::create_directories(spool.parent_path() / "elsewhere");
         fs::create_directory_symlink(spool.parent_path() / "elsewhere", spool);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.make(dir / "spool");
    SetAside a;
    a.configure({.parent = (dir / "spool").string()});
    EXPECT_FALSE(a.open()) << c.legend;
    // The put comes after a failed open, and must not succeed by making the place itself.
    EXPECT_FALSE(put(a, kLabelDtgBlock, "block")) << c.legend;
    EXPECT_EQ(a.stats().items, 0u) << c.legend;
    // The first case makes no "elsewhere", and is_empty throws on a missing path, so existence is
    // asked first.
    EXPECT_TRUE(!fs::exists(dir / "elsewhere") || fs::is_empty(dir / "elsewhere")) << c.legend;
  }
  // With no parent configured, put reports failure, so a caller can't take the item as kept.
  SetAside unconfigured;
  EXPECT_FALSE(put(unconfigured, kLabelDtgBlock, "block"));
}

TEST(SetAsideNames, OnlyNamesOfTheAreasOwnFormAreItems) {
  struct Case {
    const char* name;
    // When this is false, the number and label beside it are fillers and are not compared.
    bool item;
    uint64_t number;
    const char* label;
  } cases[] = {
      {"00000001.dtg.block", true, 1, "dtg.block"},
      {"12345678.authority.biz.json", true, 12345678, "authority.biz.json"},
      {"00000001.dtg.block.tmp", false, 0, ""},
      {"00000000.dtg.block", false, 0, ""},
      {"0000001.dtg.block", false, 0, ""},
      {"00000001-dtg.block", false, 0, ""},
      {"00000001.", false, 0, ""},
      {"00000001.a b", false, 0, ""},
      {"0000000x.dtg.block", false, 0, ""},
  };
  for (const Case& c : cases) {
    uint64_t number = 0;
    std::string label;
    EXPECT_EQ(parse_set_aside_name(c.name, number, label), c.item) << c.name;
    if (c.item) {
      EXPECT_EQ(number, c.number) << c.name;
      EXPECT_EQ(label, c.label) << c.name;
      // The way back must give the same name, padding included: 1 and "dtg.block" become
      // "00000001.dtg.block".
      EXPECT_EQ(set_aside_name(number, label), c.name);
    }
  }
  TempDir dir;
  SetAside a;
  a.configure({.parent = (dir / "spool").string()});
  // A label becomes part of a file name. One with a slash would name a path outside the area or in
  // a subfolder, and one ending in ".tmp" would look like a leftover that the next open removes.
  for (const char* bad : {"", "../x", "a/b", "x.tmp", "a b"}) {
    EXPECT_FALSE(put(a, bad, "x")) << bad;
  }
  EXPECT_EQ(a.stats().items, 0u);
}

}  // namespace
}  // namespace appmeter::spool
