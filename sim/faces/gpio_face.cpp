// SPDX-License-Identifier: MIT
// FUSE plumbing of the GPIO tree. Entry and attribute timeouts are 0 so that an unexported
// pin disappears at once, and every file is direct_io so reads always reach the tree.
//
// Inodes: 1 the tree, 2 export, 3 unexport, 4 the GPIO chip's directory and 5..7 its base,
// label and ngpio files, then four per pin: its directory and its direction, edge and value
// files.
#include "bno055sim/faces/gpio_face.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "bno055sim/faces/face_error.hpp"

namespace bno055sim {

namespace {

// Answers FUSE requests for a sysfs-like GPIO directory by calling a GpioTree. Path requests
// decode the inode with nodeOf and check with exists that its pin is still exported. onOpen stores
// the inode, pin and export generation under a handle, and onRead, onWrite and onPoll work from
// that record. For edges, a read at offset 0 stores the event count, onPoll compares it with the
// current one, and interruptLineChanged wakes the stored poll handles. The table of open files is
// shared between these paths and guarded by its mutex.
constexpr fuse_ino_t kExportInode = 2;
constexpr fuse_ino_t kUnexportInode = 3;
constexpr fuse_ino_t kChipInode = 4;
constexpr fuse_ino_t kFirstChipAttributeInode = 5;
constexpr GpioChipAttribute kChipAttributes[] = {GpioChipAttribute::Base, GpioChipAttribute::Label,
                                                 GpioChipAttribute::Lines};
// Pin inodes are computed, not stored: pin 17's directory is 16 + 17 * 4 = 84, and its attribute
// files take 85 to 87.
constexpr fuse_ino_t kFirstPinInode = 16;
constexpr fuse_ino_t kInodesPerPin = 4;
// sysfs reports every attribute as one page long.
constexpr off_t kAttributeSize = 4096;
// What kernfs answers to poll() with no event pending.
constexpr unsigned kQuietPollEvents = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
// POLLPRI and POLLERR are what a sysfs GPIO poller waits for; the quiet bits stay set beside them.
constexpr unsigned kEventPollEvents = kQuietPollEvents | POLLPRI | POLLERR;

// A decoded inode. Check kind before the other fields: attribute and chip_attribute hold plain
// defaults for kinds that do not use them, and pin stays -1 for anything that does not belong to a
// pin.
struct Node {
    enum class Kind {
        Root,
        Export,
        Unexport,
        ChipDirectory,
        ChipAttribute,
        PinDirectory,
        Attribute
    } kind = Kind::Root;
    int pin = -1;
    GpioAttribute attribute = GpioAttribute::Value;
    GpioChipAttribute chip_attribute = GpioChipAttribute::Base;
};

// The enumerator is the offset, so its value must stay below 11; 5 + 11 = 16 would collide with
// the directory of pin 0.
fuse_ino_t chipAttributeInode(GpioChipAttribute attribute) {
    return kFirstChipAttributeInode + static_cast<fuse_ino_t>(attribute);
}

std::string chipDirectoryName(const GpioTree& tree) {
    return "gpiochip" + std::to_string(tree.chip().base);
}

// The userdata is the GpioFace that its constructor handed to FuseMount.
GpioFace& faceOf(fuse_req_t request) { return *static_cast<GpioFace*>(fuse_req_userdata(request)); }

fuse_ino_t pinInode(int pin) {
    return kFirstPinInode + static_cast<fuse_ino_t>(pin) * kInodesPerPin;
}

// Slot 0 is the directory, hence the + 1. Only enumerator values 0 to 2 fit: a value of 3 for pin
// 17 would give 88, the directory of pin 18.
fuse_ino_t attributeInode(int pin, GpioAttribute attribute) {
    return pinInode(pin) + 1 + static_cast<fuse_ino_t>(attribute);
}

// The inverse of the inode functions above. It only decodes the number and does not ask whether
// the pin is exported, so callers combine it with exists.
std::optional<Node> nodeOf(fuse_ino_t inode) {
    if (inode == FUSE_ROOT_ID) {
        return Node{Node::Kind::Root};
    }
    if (inode == kExportInode) {
        return Node{Node::Kind::Export};
    }
    if (inode == kUnexportInode) {
        return Node{Node::Kind::Unexport};
    }
    if (inode == kChipInode) {
        return Node{Node::Kind::ChipDirectory};
    }
    for (const GpioChipAttribute attribute : kChipAttributes) {
        if (inode == chipAttributeInode(attribute)) {
            Node node{Node::Kind::ChipAttribute};
            node.chip_attribute = attribute;
            return node;
        }
    }
    // Must come before the subtraction below: fuse_ino_t is unsigned, and a smaller inode would
    // wrap to a huge offset.
    if (inode < kFirstPinInode) {
        return std::nullopt;
    }
    const fuse_ino_t offset = inode - kFirstPinInode;
    const int pin = static_cast<int>(offset / kInodesPerPin);
    if (pin >= GpioTree::kPinCount) {
        return std::nullopt;
    }
    // For inode 87 the offset is 71, so the pin is 71 / 4 = 17 and the slot 71 % 4 = 3, which is
    // attribute value 2.
    const auto slot = static_cast<int>(offset % kInodesPerPin);
    if (slot == 0) {
        return Node{Node::Kind::PinDirectory, pin};
    }
    return Node{Node::Kind::Attribute, pin, static_cast<GpioAttribute>(slot - 1)};
}

// A node exists while its pin is exported; the tree, export and unexport always do.
bool exists(const GpioTree& tree, const Node& node) {
    if (node.kind == Node::Kind::PinDirectory || node.kind == Node::Kind::Attribute) {
        // Generation 0 stands for a pin that is not exported.
        return tree.generation(node.pin) != 0;
    }
    return true;
}

struct stat attributesOf(fuse_ino_t inode, const Node& node) {
    struct stat attributes {};
    attributes.st_ino = inode;
    attributes.st_uid = ::getuid();
    attributes.st_gid = ::getgid();
    // The mount options do not ask for default_permissions, so the kernel leaves the mode check at
    // open to the file system; onOpen refuses the access modes that do not fit.
    switch (node.kind) {
        case Node::Kind::Root:
        case Node::Kind::ChipDirectory:
        case Node::Kind::PinDirectory:
            attributes.st_mode = S_IFDIR | 0755;
            attributes.st_nlink = 2;
            break;
        case Node::Kind::ChipAttribute:
            attributes.st_mode = S_IFREG | 0444;
            attributes.st_nlink = 1;
            attributes.st_size = kAttributeSize;
            break;
        case Node::Kind::Export:
        case Node::Kind::Unexport:
            attributes.st_mode = S_IFREG | 0200;
            attributes.st_nlink = 1;
            attributes.st_size = kAttributeSize;
            break;
        case Node::Kind::Attribute:
            attributes.st_mode = S_IFREG | 0644;
            attributes.st_nlink = 1;
            attributes.st_size = kAttributeSize;
            break;
    }
    return attributes;
}

// "gpio17" names pin 17; sysfs writes no leading zeros.
std::optional<int> pinOfDirectoryName(std::string_view name) {
    constexpr std::string_view kPrefix = "gpio";
    if (name.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(kPrefix.size());
    // "gpio0" passes because a single zero is allowed, while "gpio017" is refused; otherwise two
    // names would lead to the same inode.
    if (digits.size() > 1 && digits[0] == '0') {
        return std::nullopt;
    }
    return GpioTree::parsePin(digits);
}

// Finds a name inside a directory. The parent is checked first, so nothing can be looked up below
// a pin that has been unexported since, and a parent that is a file falls through to the empty
// result.
std::optional<fuse_ino_t> childOf(const GpioTree& tree, fuse_ino_t parent, std::string_view name) {
    const std::optional<Node> node = nodeOf(parent);
    if (!node || !exists(tree, *node)) {
        return std::nullopt;
    }
    if (node->kind == Node::Kind::Root) {
        if (name == "export") {
            return kExportInode;
        }
        if (name == "unexport") {
            return kUnexportInode;
        }
        if (name == chipDirectoryName(tree)) {
            return kChipInode;
        }
        const std::optional<int> pin = pinOfDirectoryName(name);
        // A valid pin number is not enough: the directory is visible only while the pin is
        // exported.
        if (pin && tree.generation(*pin) != 0) {
            return pinInode(*pin);
        }
        return std::nullopt;
    }
    if (node->kind == Node::Kind::ChipDirectory) {
        for (const GpioChipAttribute attribute : kChipAttributes) {
            if (name == GpioTree::chipAttributeName(attribute)) {
                return chipAttributeInode(attribute);
            }
        }
    }
    if (node->kind == Node::Kind::PinDirectory) {
        for (const GpioAttribute attribute :
             {GpioAttribute::Direction, GpioAttribute::Edge, GpioAttribute::Value}) {
            if (name == GpioTree::attributeName(attribute)) {
                return attributeInode(node->pin, attribute);
            }
        }
    }
    return std::nullopt;
}

void onLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    const GpioTree& tree = faceOf(request).tree();
    const std::optional<fuse_ino_t> child = childOf(tree, parent, name);
    if (!child) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    // Relies on childOf returning only inodes that nodeOf can decode.
    const Node node = *nodeOf(*child);
    fuse_entry_param entry{};
    entry.ino = *child;
    // A pin gets the same inode number each time it is exported, so the generation is what tells a
    // new export from an earlier one.
    entry.generation = node.pin >= 0 ? tree.generation(node.pin) : 0;
    entry.attr = attributesOf(*child, node);
    entry.attr_timeout = 0.0;
    entry.entry_timeout = 0.0;
    fuse_reply_entry(request, &entry);
}

void onGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    const std::optional<Node> node = nodeOf(inode);
    // The kernel may still hold an inode from an earlier lookup, so the pin is checked again here.
    if (!node || !exists(faceOf(request).tree(), *node)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    const struct stat attributes = attributesOf(inode, *node);
    fuse_reply_attr(request, &attributes, 0.0);
}

// fopen(..., "w") and std::ofstream truncate: sysfs ignores it, and so do we.
void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat*, int, fuse_file_info* file) {
    // Any requested change, a chmod as well as a truncation, is dropped, and the caller gets the
    // unchanged attributes as a success.
    onGetattr(request, inode, file);
}

void onReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
    const GpioTree& tree = faceOf(request).tree();
    const std::optional<Node> node = nodeOf(inode);
    if (!node || !exists(tree, *node) ||
        (node->kind != Node::Kind::Root && node->kind != Node::Kind::ChipDirectory &&
         node->kind != Node::Kind::PinDirectory)) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    // Both the chip's directory and the pin directories sit directly below the root, and the root
    // is its own parent, so ".." is the same inode for all.
    std::vector<std::pair<std::string, fuse_ino_t>> entries{{".", inode}, {"..", FUSE_ROOT_ID}};
    if (node->kind == Node::Kind::Root) {
        entries.emplace_back("export", kExportInode);
        entries.emplace_back("unexport", kUnexportInode);
        entries.emplace_back(chipDirectoryName(tree), kChipInode);
        for (const int pin : tree.exportedPins()) {
            entries.emplace_back("gpio" + std::to_string(pin), pinInode(pin));
        }
    } else if (node->kind == Node::Kind::ChipDirectory) {
        for (const GpioChipAttribute attribute : kChipAttributes) {
            entries.emplace_back(GpioTree::chipAttributeName(attribute),
                                 chipAttributeInode(attribute));
        }
    } else {
        for (const GpioAttribute attribute :
             {GpioAttribute::Direction, GpioAttribute::Edge, GpioAttribute::Value}) {
            entries.emplace_back(GpioTree::attributeName(attribute),
                                 attributeInode(node->pin, attribute));
        }
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    // The offset is the index of the next entry to send. If three entries fit, the last one
    // carries offset 3 and the next call resumes at index 3. Once the list is used up the reply is
    // empty, which ends the listing.
    for (std::size_t i = static_cast<std::size_t>(offset); i < entries.size(); ++i) {
        const Node child = *nodeOf(entries[i].second);
        const struct stat attributes = attributesOf(entries[i].second, child);
        const std::size_t needed =
            fuse_add_direntry(request, buffer.data() + used, size - used, entries[i].first.c_str(),
                              &attributes, static_cast<off_t>(i + 1));
        // fuse_add_direntry returns the space an entry needs even when it does not fit, and then
        // writes nothing, so the entry is left for the next call.
        if (needed > size - used) {
            break;
        }
        used += needed;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void onOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
    GpioFace& face = faceOf(request);
    const std::optional<Node> node = nodeOf(inode);
    if (!node || !exists(face.tree(), *node)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    if (node->kind == Node::Kind::Root || node->kind == Node::Kind::ChipDirectory ||
        node->kind == Node::Kind::PinDirectory) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // The chip's files are read-only.
    if (node->kind == Node::Kind::ChipAttribute && (file->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(request, EACCES);
        return;
    }
    // export and unexport have nothing to show: sysfs refuses to open them for reading.
    if ((node->kind == Node::Kind::Export || node->kind == Node::Kind::Unexport) &&
        (file->flags & O_ACCMODE) != O_WRONLY) {
        fuse_reply_err(request, EACCES);
        return;
    }
    // The generation ties the open file to this export of the pin. It is passed back to the tree
    // with later reads and writes, so the tree can tell this export from a later one of the same
    // pin.
    GpioFace::OpenFile opened;
    opened.inode = inode;
    opened.pin = node->pin;
    opened.generation = node->pin >= 0 ? face.tree().generation(node->pin) : 0;
    {
        std::lock_guard<std::mutex> lock(face.files().mutex);
        // The kernel sends fh back with later requests on this open file. Handles count upwards,
        // so a closed file's number is not given to the next one.
        file->fh = face.files().next_handle++;
        face.files().open[file->fh] = opened;
    }
    file->direct_io = 1;
    fuse_reply_open(request, file);
}

void onRelease(fuse_req_t request, fuse_ino_t, fuse_file_info* file) {
    GpioFace::Files& files = faceOf(request).files();
    {
        std::lock_guard<std::mutex> lock(files.mutex);
        const auto found = files.open.find(file->fh);
        if (found != files.open.end()) {
            // The table owns the poll handle, so a poll still waiting when the file is closed must
            // be freed here.
            if (found->second.poll != nullptr) {
                fuse_pollhandle_destroy(found->second.poll);
            }
            files.open.erase(found);
        }
    }
    // An error of 0 is how libfuse replies success when there is no data to return.
    fuse_reply_err(request, 0);
}

// Returns a copy, so callers can use the tree without holding the mutex. A change to the record
// must go through the table again, as onRead does for seen_events.
std::optional<GpioFace::OpenFile> openFile(GpioFace::Files& files, uint64_t handle) {
    std::lock_guard<std::mutex> lock(files.mutex);
    const auto found = files.open.find(handle);
    if (found == files.open.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Edge events an open file can see; 0 once its pin has gone. sysfs notifies only the value
// file, so the other attributes keep the one event every fresh file reports.
uint64_t eventsOf(const GpioTree& tree, const GpioFace::OpenFile& file) {
    const uint64_t events = tree.events(file.pin, file.generation);
    // Zero is passed on before the attribute is looked at, so a vanished pin shows on the
    // direction and edge files too.
    if (events == 0 || nodeOf(file.inode)->attribute == GpioAttribute::Value) {
        return events;
    }
    // A constant count: once a read has stored 1 as seen, poll stays quiet on this file until the
    // pin goes and the count becomes 0.
    return 1;
}

// A read at offset 0 shows the attribute afresh and marks its events as seen; that is how
// a poller re-arms (seek to 0, read).
void onRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* file) {
    GpioFace& face = faceOf(request);
    const std::optional<GpioFace::OpenFile> opened = openFile(face.files(), file->fh);
    const std::optional<Node> node = opened ? nodeOf(opened->inode) : std::nullopt;
    const bool chip_file = node && node->kind == Node::Kind::ChipAttribute;
    // Only pin attributes and chip files have text to read; export, unexport and unknown handles
    // end here.
    if (!node || (opened->pin < 0 && !chip_file)) {
        fuse_reply_err(request, EBADF);
        return;
    }
    std::string text;
    if (chip_file) {
        text = face.tree().chipAttribute(node->chip_attribute);
    } else if (const int error = face.tree().readAttribute(opened->pin, opened->generation,
                                                           node->attribute, text)) {
        fuse_reply_err(request, error);
        return;
    }
    // The chip's files belong to no pin and have no edge events to mark.
    if (offset == 0 && !chip_file) {
        const uint64_t events = eventsOf(face.tree(), *opened);
        std::lock_guard<std::mutex> lock(face.files().mutex);
        face.files().open[file->fh].seen_events = events;
    }
    // Clamping turns a read past the end into an empty reply, which is end of file. With a 2-byte
    // text, offset 1 gives one byte and offset 2 gives none.
    const auto start = std::min(static_cast<std::size_t>(offset), text.size());
    const std::size_t count = std::min(size, text.size() - start);
    fuse_reply_buf(request, text.data() + start, count);
}

void onWrite(fuse_req_t request, fuse_ino_t, const char* data, size_t size, off_t,
             fuse_file_info* file) {
    GpioFace& face = faceOf(request);
    const std::optional<GpioFace::OpenFile> opened = openFile(face.files(), file->fh);
    if (!opened) {
        fuse_reply_err(request, EBADF);
        return;
    }
    // The data is not null-terminated, so its length has to travel with it. Each request counts as
    // a complete write, whatever its offset.
    const std::string_view text(data, size);
    const Node node = *nodeOf(opened->inode);
    int error = 0;
    if (node.kind == Node::Kind::Export) {
        error = face.tree().writeExport(text);
    } else if (node.kind == Node::Kind::Unexport) {
        error = face.tree().writeUnexport(text);
    } else {
        // Only pin attributes arrive here: onOpen refuses directories outright and chip files for
        // anything but reading.
        error = face.tree().writeAttribute(opened->pin, opened->generation, node.attribute, text);
    }
    if (error != 0) {
        fuse_reply_err(request, error);
        return;
    }
    // An accepted write is reported as taken in full, so the caller has no rest to send again.
    fuse_reply_write(request, size);
}

// The handle of a waiting poll() is kept until an edge wakes it; a pin that has gone
// reports an event, as a removed sysfs node does.
void onPoll(fuse_req_t request, fuse_ino_t, fuse_file_info* file, fuse_pollhandle* handle) {
    GpioFace& face = faceOf(request);
    unsigned events = kQuietPollEvents;
    {
        // Held while the handle is stored and the counts are compared, so interruptLineChanged
        // cannot walk the table between the two steps.
        std::lock_guard<std::mutex> lock(face.files().mutex);
        const auto found = face.files().open.find(file->fh);
        if (found == face.files().open.end()) {
            // A non-null handle belongs to this callback, so it has to be freed on the error path
            // as well.
            if (handle != nullptr) {
                fuse_pollhandle_destroy(handle);
            }
            fuse_reply_err(request, EBADF);
            return;
        }
        GpioFace::OpenFile& opened = found->second;
        if (handle != nullptr) {
            // One handle is kept per open file; a newer poll replaces the older one, which would
            // otherwise leak.
            if (opened.poll != nullptr) {
                fuse_pollhandle_destroy(opened.poll);
            }
            opened.poll = handle;
        }
        // Files without a pin have no edges and report the quiet state.
        if (opened.pin >= 0) {
            const uint64_t pending = eventsOf(face.tree(), opened);
            // With 3 events seen and 4 counted, the poll reports an edge; a read at offset 0 then
            // stores 4 and the next poll is quiet. A count of 0 means the pin has gone.
            if (pending == 0 || pending != opened.seen_events) {
                events = kEventPollEvents;
            }
        }
    }
    fuse_reply_poll(request, events);
}

fuse_lowlevel_ops treeOperations() {
    // Zeroed first, so the callbacks not set below stay null and libfuse gives its own default
    // reply for them.
    fuse_lowlevel_ops operations{};
    operations.lookup = onLookup;
    operations.getattr = onGetattr;
    operations.setattr = onSetattr;
    operations.readdir = onReaddir;
    operations.open = onOpen;
    operations.release = onRelease;
    operations.read = onRead;
    operations.write = onWrite;
    operations.poll = onPoll;
    return operations;
}

// Gives the symbolic name, such as EINVAL, through a glibc extension that returns null for unknown
// numbers; the log then shows the bare number.
std::string errorName(int error) {
    const char* name = ::strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

}  // namespace

// tree_ is built from options_, so options_ must stay declared before it. The callback sends the
// tree's write reports to logWrite.
GpioFace::GpioFace(GpioFaceOptions options)
    : options_(std::move(options)),
      tree_(options_.chip, options_.irq_pin, [this](const GpioWrite& write) { logWrite(write); }) {
    struct stat mountpoint {};
    if (::stat(options_.mountpoint.c_str(), &mountpoint) != 0 || !S_ISDIR(mountpoint.st_mode)) {
        throw FaceError(FaceError::Kind::Failed,
                        options_.mountpoint + " is not an existing directory for the GPIO tree");
    }
    if (!options_.write_log.empty()) {
        log_.open(options_.write_log, std::ios::app);
        if (!log_) {
            throwSystemError("cannot open the GPIO write log " + options_.write_log, errno);
        }
    }
    // Mounted last, because the serving thread starts inside this call and its callbacks use the
    // tree, the log and the file table. The operations table may be a temporary: libfuse copies it
    // when the session is created.
    mount_ = std::make_unique<FuseMount>(options_.mountpoint, treeOperations(), this, "gpio");
}

GpioFace::~GpioFace() {
    // Goes first: it joins the serving thread, so no callback can touch the table afterwards. The
    // loop then frees the poll handles of files that were never released.
    mount_.reset();
    std::lock_guard<std::mutex> lock(files_.mutex);
    for (auto& entry : files_.open) {
        if (entry.second.poll != nullptr) {
            fuse_pollhandle_destroy(entry.second.poll);
        }
    }
}

void GpioFace::logWrite(const GpioWrite& write) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    // Without a configured log file the stream was never opened, and the write goes unrecorded.
    if (!log_.is_open()) {
        return;
    }
    log_ << write.file << ' ' << quoteText(write.text);
    // The error name is added only to refused writes, so a line without one is a write that
    // succeeded.
    if (write.error != 0) {
        log_ << ' ' << errorName(write.error);
    }
    // endl flushes, so the line can be read from the file while the simulator is still running.
    log_ << std::endl;
}

void GpioFace::interruptLineChanged(bool high) {
    // The tree takes the new level before any poller is woken, and an empty result means there is
    // nobody to notify.
    const std::optional<int> pin = tree_.interruptLine(high);
    if (!pin) {
        return;
    }
    const fuse_ino_t value = attributeInode(*pin, GpioAttribute::Value);
    std::lock_guard<std::mutex> lock(files_.mutex);
    for (auto& entry : files_.open) {
        OpenFile& opened = entry.second;
        // A wake-up uses up its handle: the kernel polls again and onPoll stores a new one.
        // Clearing the pointer keeps onRelease and the destructor from freeing it a second time.
        if (opened.inode == value && opened.poll != nullptr) {
            fuse_lowlevel_notify_poll(opened.poll);
            fuse_pollhandle_destroy(opened.poll);
            opened.poll = nullptr;
        }
    }
}

}  // namespace bno055sim
