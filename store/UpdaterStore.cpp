/*
 * Keeps the on-disk store, a root directory whose child directories are device entries, each read
 * back as an UpdaterStoreItem whose attributes are loaded from the settings file inside it.
 * UpdaterStore creates the root when constructed and a device directory on AddDevice. It finds
 * entries by listing the root through vDirectory_List with sFindItem, which records what it finds
 * in a result_t. FindLocalBuilds lists a found device's directory with sFindItems into the
 * caller's vector. UpdaterStoreEntryLock holds a host lock on an existing item's directory from
 * Acquire until the next Acquire or its destruction.
 */
#include "store/UpdaterStore.h"

#include "common/Log.h"
#include "common/vDefs.h"
#include "common/vDirectory.h"
#include "common/vHostLock.h"
#include "store/AtomicFile.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace {

// Used both for the root and for each device directory.
constexpr unsigned kDirectoryMode = 0755;

void sEnsureDirectory(const std::string &path)
{
    struct stat st;
    // A failed stat counts as a missing path. A path that exists as a file is refused rather than
    // replaced, and an existing directory is left as it is.
    if (stat(path.c_str(), &st) != 0) {
        vErr err = vDirectory_Ensure(path.c_str(), kDirectoryMode);
        if (err != vErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                     std::to_string((int)err));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    }
}

std::string sSettingsPath(const std::string &base, const std::string &name)
{
    // Names the settings file inside base/name. Every BuildPath call here ends its list of parts
    // with nullptr.
    return BuildPath(base.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
}

const char *sLastPart(const char *path)
{
    const char *slash = strrchr(path, '/');
    // Returns the text after the last '/', or the whole path when there is none, so "/r/40F5849A"
    // gives "40F5849A".
    return slash ? slash + 1 : path;
}

bool sFindItem(const vDirectoryListData *entry, void *user)
{
    result_t *result = static_cast<result_t *>(user);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             (int)entry->isDirectory, (int)entry->size, result->search.c_str());
    const char *name = sLastPart(entry->path);
    // The "." and ".." entries never count as a match.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return true;
    // With whole_name set, the leaf must equal search. Otherwise any entry whose full path
    // contains search matches, which also catches every entry under a root whose own path holds
    // that text.
    if (result->whole_name ? result->search != name : !strstr(entry->path, result->search.c_str()))
        return true;
    result->found = true;
    if (result->item) {
        std::string full(entry->path);
        size_t slash = full.rfind('/');
        // Splits the path at its last '/', so "/r/40F5849A" gives base "/r" and leaf "40F5849A". A
        // path with no slash gives an empty base, which IsValid rejects.
        std::string base = slash == std::string::npos ? std::string() : full.substr(0, slash);
        std::string leaf = slash == std::string::npos ? full : full.substr(slash + 1);
        *result->item =
            UpdaterStoreItem(base, leaf, entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    // Returns false only once a match has been recorded; every skipped entry returns true.
    return false;
}

struct ItemList {
    std::string base;
    std::vector<UpdaterStoreItem> *items;
};

bool sFindItems(const vDirectoryListData *entry, void *user)
{
    ItemList *list = static_cast<ItemList *>(user);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, (int)entry->isDirectory,
             (int)entry->size);
    const char *name = sLastPart(entry->path);
    // Skips every name that starts with '.', which covers "." and ".." as well.
    if (name[0] != '.')
        list->items->emplace_back(list->base, name, entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

} // namespace

// Base and name are left empty, so IsValid is false until FindDevice fills the item.
UpdaterStoreItem::UpdaterStoreItem() : type(STORE_ITEM_NONE) {}

UpdaterStoreEntryLock::~UpdaterStoreEntryLock()
{
    vHostLock_Release(&fd_);
}

bool UpdaterStoreEntryLock::Acquire(const UpdaterStoreItem &entry, uint32_t timeout_ms)
{
    // Drops any lock this object already holds first, so a repeated Acquire replaces the old lock
    // instead of keeping both.
    vHostLock_Release(&fd_);
    // An invalid item or a missing directory fails without trying to take the lock.
    if (!entry.IsValid() || !vDirectory_Exists(entry.Path().c_str()))
        return false;
    return vHostLock_Acquire(entry.Path().c_str(), timeout_ms, &fd_) == vErrNone;
}

UpdaterStoreItem::UpdaterStoreItem(const std::string &base_, const std::string &name_, store_item_t type_)
    : base(base_), name(name_), type(type_)
{
    // Runs for file items as well, with the settings path built under base/name all the same.
    attributes.Load(sSettingsPath(base, name).c_str());
}

bool UpdaterStoreItem::FileExists(const std::string &file_name) const
{
    result_t result;
    result.search = file_name;
    // Uses the substring search on full paths and leaves result.item null, so only found is set.
    vDirectory_List(Path().c_str(), sFindItem, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
             file_name.c_str());
    return result.found;
}

vErr UpdaterStoreItem::WriteFile(const std::string &file_name, const void *data, size_t length) const
{
    if (!data)
        return vErrNotFound;
    // Writes to the same base/name directory that Path() names and returns AtomicFile_Write's
    // result unchanged.
    return AtomicFile_Write(BuildPath(base.c_str(), name.c_str(), file_name.c_str(), nullptr), data, length);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string &file_name) const
{
    std::string path = BuildPath(base.c_str(), name.c_str(), file_name.c_str(), nullptr);
    if (!BirdFile::VerifyFile(path))
        throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}

UpdaterStore::UpdaterStore(const std::string &root) : root_(root)
{
    sEnsureDirectory(root_);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial)
{
    // Converts the serial to its text form, so 0xF5849A becomes "00F5849A", the name its directory
    // has.
    return AddDevice(vDefs_SerialText(serial));
}

UpdaterStoreItem UpdaterStore::AddDevice(const std::string &name)
{
    sEnsureDirectory(BuildPath(root_.c_str(), name.c_str(), nullptr));
    // The directory exists now, whether it was just created or already there. The item loads
    // whatever settings file it holds.
    return UpdaterStoreItem(root_, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem *item) const
{
    return FindDevice(vDefs_SerialText(serial), item);
}

bool UpdaterStore::FindDevice(const std::string &name, UpdaterStoreItem *item) const
{
    result_t result;
    result.search = name;
    result.item = item;
    // Only an entry named exactly name counts, not one whose path merely contains it.
    result.whole_name = true;
    vDirectory_List(root_.c_str(), sFindItem, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found", name.c_str());
    return result.found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem> &items) const
{
    UpdaterStoreItem device;
    // A device with no entry still returns true and leaves items untouched.
    if (!FindDevice(serial, &device))
        return true;
    ItemList list{device.Path(), &items};
    vDirectory_List(list.base.c_str(), sFindItems, &list);
    return true;
}
