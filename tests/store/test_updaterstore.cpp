/*
 * Tests UpdaterStore against a real directory tree: creating the root and device entries, finding
 * devices by whole name, listing local builds, replacing files all at once, reading bird images
 * and locking one entry at a time. Each test runs in a fresh TempDir with the umask fixed, so
 * expected permission bits are exact. Devices are named by their serial as eight uppercase hex
 * digits, and each device directory carries a .settings file. Failures are checked by the exact
 * text thrown or by the vErr code returned.
 */
#include "common/vDirectory.h"
#include "store/UpdaterStore.h"
#include "tests/support/file_limit.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>

using fixtures::ReadFile;
using fixtures::TempDir;

namespace {

// The umask is set to 022 so created directories come out 0755 and files 0644. It is restored in
// TearDown so later tests see the original. Root sits two levels below the temporary directory, so
// the constructor must create a parent as well.
class UpdaterStoreTest : public ::testing::Test {
protected:
    void SetUp() override { old_umask = umask(022); }
    void TearDown() override { umask(old_umask); }
    std::string Root() const { return dir / "store/updater"; }
    TempDir dir;
    mode_t old_umask = 0;
};

// Keeps the permission bits plus setuid, setgid and sticky. A failed stat gives 0, so a missing
// path never equals an expected mode.
mode_t Mode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using fixtures::ThrownText;

TEST_F(UpdaterStoreTest, RootIsCreatedWithItsParentsOrRefusedWhenAFile)
{
    UpdaterStore store(Root());
    EXPECT_EQ(store.BasePath(), Root());
    EXPECT_EQ(Mode(dir / "store"), 0755u);
    EXPECT_EQ(Mode(Root()), 0755u);
    // Constructing over a root that already exists is accepted, not refused.
    UpdaterStore again(Root());

    fixtures::WriteFile(dir / "plain", "x");
    EXPECT_EQ(ThrownText([&] { UpdaterStore s(dir / "plain"); }),
              "UpdaterStore: " + dir / "plain" + " exists and is a file");
    // A parent that is a file cannot hold the directory.
    EXPECT_EQ(ThrownText([&] { UpdaterStore s(dir / "plain/sub"); }),
              "UpdaterStore: Could not create directory " + dir / "plain/sub" + " error 12");
    UpdaterStore ok(Root());
    // A plain file named like the device makes AddDevice throw rather than replace it.
    fixtures::WriteFile(Root() + "/0000ABCD", "x");
    EXPECT_EQ(ThrownText([&] { ok.AddDevice(0xABCD); }),
              "UpdaterStore: " + Root() + "/0000ABCD exists and is a file");
}

TEST_F(UpdaterStoreTest, AddDeviceMakesTheDirectoryAndItsSettings)
{
    UpdaterStore store(Root());
    // The serial is zero-padded to eight hex digits, so 0x12ABCD becomes "0012ABCD".
    UpdaterStoreItem item = store.AddDevice(0x12ABCD);
    EXPECT_EQ(item.base, Root());
    EXPECT_EQ(item.name, "0012ABCD");
    EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(Mode(Root() + "/0012ABCD"), 0755u);
    EXPECT_EQ(item.attributes.Path(), Root() + "/0012ABCD/.settings");
    std::string text = ReadFile(Root() + "/0012ABCD/.settings");
    EXPECT_EQ(text.substr(0, 13), "CREATED_TIME=");
    EXPECT_NE(text.find("\nUPDATED_TIME="), std::string::npos);

    // A second AddDevice keeps what the settings hold.
    item.attributes.Add("LATEST_DOWNLOAD", "1234.bird");
    ASSERT_TRUE(item.attributes.Save());
    // Adding by name reuses the existing directory and reloads its settings. GetInt on "1234.bird"
    // is expected to give 1234, the leading digits.
    UpdaterStoreItem again = store.AddDevice("0012ABCD");
    EXPECT_EQ(again.attributes.GetString("LATEST_DOWNLOAD"), "1234.bird");
    EXPECT_EQ(again.attributes.GetInt("LATEST_DOWNLOAD", 0), 1234);

    // A default item has no type and no settings path, and it is not valid.
    UpdaterStoreItem none;
    EXPECT_EQ(none.type, STORE_ITEM_NONE);
    EXPECT_FALSE(none.IsValid());
    EXPECT_TRUE(none.attributes.Path().empty());
}

TEST_F(UpdaterStoreTest, FindDeviceMatchesAnEntrysWholeName)
{
    UpdaterStore store(Root());
    store.AddDevice(0x12ABCD);
    store.AddDevice(0xDEADDEAD);
    // Only an exact, case-sensitive whole name is found. A prefix ("12AB"), a neighbour, lowercase
    // text and the root's own last component all miss.
    struct {
        std::string search;
        bool found;
        std::string name;
    } cases[] = {
        {"0012ABCD", true, "0012ABCD"}, {"DEADDEAD", true, "DEADDEAD"}, {"12AB", false, ""},
        {"0012ABCE", false, ""},        {"0012abcd", false, ""},        {"updater", false, ""},
    };
    for (auto &c : cases) {
        UpdaterStoreItem item;
        EXPECT_EQ(store.FindDevice(c.search, &item), c.found) << c.search;
        if (c.found) {
            EXPECT_EQ(item.base, Root());
            EXPECT_EQ(item.name, c.name);
            EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY);
            EXPECT_EQ(item.attributes.Path(), Root() + "/" + c.name + "/.settings");
        } else {
            // The item passed in stays invalid when nothing matches.
            EXPECT_FALSE(item.IsValid()) << "an unmatched search leaves the item";
        }
    }
    UpdaterStoreItem item;
    EXPECT_TRUE(store.FindDevice(0x12ABCD, &item));
    EXPECT_EQ(item.name, "0012ABCD");
    EXPECT_TRUE(store.FindDevice(0x12ABCD)) << "the item is optional";
    EXPECT_FALSE(store.FindDevice(0x1));

    // A root whose own path holds the serial text (-i /x/0012ABCD): only the
    // device's own entry matches, never another device's below that root.
    UpdaterStore named(dir / "0012ABCD");
    named.AddDevice(0xDEADDEAD);
    EXPECT_FALSE(named.FindDevice(0x12ABCD, &item));
    named.AddDevice(0x12ABCD);
    EXPECT_TRUE(named.FindDevice(0x12ABCD, &item));
    EXPECT_EQ(item.base, dir / "0012ABCD");
    EXPECT_EQ(item.name, "0012ABCD");

    // A root that vanished lists nothing.
    vDirectory_DeleteTree(Root().c_str());
    EXPECT_FALSE(store.FindDevice(0x12ABCD));
    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0x12ABCD, items));
    EXPECT_TRUE(items.empty());
}

TEST_F(UpdaterStoreTest, LocalBuildsAreTheVisibleEntriesOfTheDevice)
{
    UpdaterStore store(Root());
    UpdaterStoreItem device = store.AddDevice(0x12ABCD);
    // Two visible files, one dot-file and a subdirectory. Names starting with a dot, .settings
    // included, are left out, so three items are expected.
    fixtures::WriteFile(Root() + "/0012ABCD/1234.bird", "bird");
    fixtures::WriteFile(Root() + "/0012ABCD/notes.txt", "n");
    fixtures::WriteFile(Root() + "/0012ABCD/.hidden", "h");
    ASSERT_EQ(mkdir((Root() + "/0012ABCD/sub").c_str(), 0755), 0);

    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0x12ABCD, items));
    // Sorted because the order of directory entries is not fixed.
    std::sort(items.begin(), items.end(),
              [](const UpdaterStoreItem &a, const UpdaterStoreItem &b) { return a.name < b.name; });
    ASSERT_EQ(items.size(), 3u);
    struct {
        const char *name;
        store_item_t type;
    } want[] = {{"1234.bird", STORE_ITEM_FILE}, {"notes.txt", STORE_ITEM_FILE}, {"sub", STORE_ITEM_DIRECTORY}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(items[i].base, Root() + "/0012ABCD");
        EXPECT_EQ(items[i].name, want[i].name);
        EXPECT_EQ(items[i].type, want[i].type);
    }
    // Loading a file's attributes creates nothing; a directory gets its settings.
    EXPECT_FALSE(fixtures::Exists(Root() + "/0012ABCD/1234.bird/.settings"));
    // Listing gives a directory entry its own .settings, but never writes into a file entry, whose
    // content stays "bird".
    EXPECT_TRUE(fixtures::Exists(Root() + "/0012ABCD/sub/.settings"));
    EXPECT_EQ(ReadFile(Root() + "/0012ABCD/1234.bird"), "bird");

    EXPECT_TRUE(device.FileExists("1234.bird"));
    // "notes" counts as present although only notes.txt is on disk, while 9999.bird, which has no
    // entry, does not.
    EXPECT_TRUE(device.FileExists("notes"));
    EXPECT_FALSE(device.FileExists("9999.bird"));

    std::vector<UpdaterStoreItem> none;
    // A device with no directory lists nothing and still reports success.
    EXPECT_TRUE(store.FindLocalBuilds(0x99, none));
    EXPECT_TRUE(none.empty());
}

using fixtures::FileSizeLimit;

TEST_F(UpdaterStoreTest, WriteFileReplacesWholeOrNotAtAll)
{
    UpdaterStore store(Root());
    UpdaterStoreItem device = store.AddDevice(0x12ABCD);
    std::string path = Root() + "/0012ABCD/1234.bird";

    // Null data is refused with vErrNotFound before any file is created.
    EXPECT_EQ(device.WriteFile("1234.bird", nullptr, 10), vErrNotFound);
    EXPECT_FALSE(fixtures::Exists(path));

    std::string first(5000, 'a'), second = "second";
    EXPECT_EQ(device.WriteFile("1234.bird", first.data(), first.size()), vErrNone);
    EXPECT_EQ(ReadFile(path), first);
    EXPECT_EQ(Mode(path), 0644u) << "the umask decides, as for a plain create";
    EXPECT_EQ(device.WriteFile("1234.bird", second.data(), second.size()), vErrNone);
    EXPECT_EQ(ReadFile(path), second);

    std::string big(100000, 'b');
    {
        // With the file size capped at 1000 bytes, the 100000-byte write fails with vErrIO. The
        // previous content "second" survives, and the listing shows that no partial or temporary
        // file was left behind.
        FileSizeLimit limit(1000);
        EXPECT_EQ(device.WriteFile("1234.bird", big.data(), big.size()), vErrIO);
    }
    EXPECT_EQ(ReadFile(path), second);
    EXPECT_EQ(fixtures::ListDir(Root() + "/0012ABCD"), (std::vector<std::string>{".settings", "1234.bird"}));

    // An item whose directory does not exist cannot be written to.
    UpdaterStoreItem gone(Root(), "NOPE", STORE_ITEM_DIRECTORY);
    EXPECT_EQ(gone.WriteFile("1.bird", "x", 1), vErrNotFound);
}

TEST_F(UpdaterStoreTest, ReadBirdFileChecksTheHeaderThenLoads)
{
    UpdaterStore store(Root());
    UpdaterStoreItem device = store.AddDevice(0x12ABCD);
    std::string base = Root() + "/0012ABCD/";
    // A missing file and a file that is not an image both throw "Invalid bird" with the full path.
    EXPECT_EQ(ThrownText([&] { device.ReadBirdFile("9999.bird"); }), "Invalid bird " + base + "9999.bird");
    fixtures::WriteFile(base + "text.bird", "not an image");
    EXPECT_EQ(ThrownText([&] { device.ReadBirdFile("text.bird"); }), "Invalid bird " + base + "text.bird");
    // The header passes the check, but loading the remaining bytes fails, which gives a different
    // message.
    fixtures::WriteFile(base + "bad.bird", std::string("bird\x01\x01garbage-not-zlib", 22));
    EXPECT_EQ(ThrownText([&] { device.ReadBirdFile("bad.bird"); }), "Failed to load bird data");

    // MakeBird builds an image with the given build, version and firmware size. Reading it back
    // must return those values and the full path.
    fixtures::MakeBird(base + "1234.bird", {"--build", "1234", "--version", "3.1.4", "--firmware-size", "64"});
    BirdFile bird = device.ReadBirdFile("1234.bird");
    EXPECT_EQ(bird.GetBuild(), 1234u);
    EXPECT_EQ(bird.GetVersion(), "3.1.4");
    EXPECT_EQ(bird.path(), base + "1234.bird");
}

// An entry is held by one operation at a time; the lock is an flock on the
// open directory, so a second holder in this process is refused as one in
// another would be.
TEST_F(UpdaterStoreTest, AnEntryIsHeldByOneOperationAtATime)
{
    UpdaterStore store(Root());
    UpdaterStoreItem item = store.AddDevice(0x12ABCD);
    {
        // The block scope releases the first lock at its closing brace.
        UpdaterStoreEntryLock first;
        ASSERT_TRUE(first.Acquire(item));
        UpdaterStoreEntryLock second;
        EXPECT_FALSE(second.Acquire(item));
        EXPECT_FALSE(second.Acquire(item, 50)); // a bounded wait, then refused
    }
    UpdaterStoreEntryLock after;
    // Once the first holder is gone, the entry can be taken again.
    EXPECT_TRUE(after.Acquire(item));
    // No directory, nothing to hold.
    UpdaterStoreEntryLock none;
    // A default item and an item whose directory is missing both fail to lock.
    EXPECT_FALSE(none.Acquire(UpdaterStoreItem()));
    EXPECT_FALSE(none.Acquire(UpdaterStoreItem(Root(), "00C0FFEE", STORE_ITEM_DIRECTORY)));
    // Nothing left behind in the entry.
    std::vector<UpdaterStoreItem> items;
    // Locking leaves no visible entry in the device directory.
    store.FindLocalBuilds(0x12ABCD, items);
    EXPECT_TRUE(items.empty());
}

} // namespace
