/*
 * Answers file, stream and process calls from memory while recording and counting them, and makes
 * chosen ones fail. Each call goes through begin, which stores its record, runs the hook and picks
 * the fault; the call then acts on the nodes or streams and writes its outcome into the record
 * begin returned. Names and open handles share ownership of nodes, so content is seen through
 * every link and handle and outlives a replaced name. Tests set up files, faults and limits, run
 * the code, then examine records and contents; exit_process leaves by an exception, which
 * run_process turns into a status.
 */
#include "fake/fake_system.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bmpmerge::fake {

namespace {

namespace code = os::code;

// The volume every node starts on; with ids drawn from one counter, two nodes differ in identity
// until set_identity makes them agree.
constexpr std::uint64_t VOLUME = 7;
// The longest part of a name between two separators.
constexpr std::size_t LONGEST_COMPONENT = 255;

bool separator(char c) {
    return c == '/' || c == '\\';
}

// Measures each run between separators, not the whole name: a part of 255 characters passes and
// one of 256 fails, while a long path of short parts is accepted.
bool has_too_long_component(const std::string& name) {
    std::size_t run = 0;
    for (const char c : name) {
        run = separator(c) ? 0 : run + 1;
        if (run > LONGEST_COMPONENT) return true;
    }
    return false;
}

// Yields nothing for error 0 and otherwise a text with its own leading space, such as " e112", so
// callers append it without deciding whether a space is due.
std::string error_suffix(std::uint32_t error) {
    std::string suffix;
    if (error != 0) {
        suffix = " e";
        suffix += std::to_string(error);
    }
    return suffix;
}

}  // namespace

// Tests compare these texts literally, so a change of spacing or order changes what they expect. A
// failed open reads "open a.bmp r old -> e2", and a write cut short reads "write b.bmp 20 -> 10
// e112".
std::string describe(const CallRecord& call) {
    std::string text = kind_of(call.kind).word;
    if (!call.name.empty()) text += " " + call.name;
    switch (call.kind) {
        case Call::open:
            text += call.access == os::Access::read_write ? " rw"
                    : call.access == os::Access::read     ? " r"
                                                          : " w";
            text += call.creation == os::Creation::create_new ? " new" : " old";
            // No space follows the arrow in the failing branch because the suffix brings one.
            text += call.ok ? " -> ok" : " ->" + error_suffix(call.error);
            break;
        case Call::identity_of_name:
        case Call::identity_of_handle: text += call.ok ? " -> ok" : " -> no"; break;
        case Call::read:
        case Call::write:
        case Call::write_stdout:
        case Call::write_stderr:
        case Call::read_stdin:
            text += ' ';
            text += std::to_string(call.size);
            text += " -> ";
            text += std::to_string(call.count);
            text += error_suffix(call.error);
            break;
        case Call::seek:
        case Call::exit_process:
            text += ' ';
            text += std::to_string(call.size);
            // A seek or an exit shows its number and then shares the error suffix with the kinds
            // that have no number.
            [[fallthrough]];
        default: text += error_suffix(call.error);
    }
    return text;
}

// Putting a file under a name already in use gives the name a new node with a new id. Handles
// opened earlier keep the old node and its bytes, and so do other links to it.
void FakeSystem::put_file(const std::string& name, std::vector<std::uint8_t> bytes,
                          bool read_only) {
    auto node = std::make_shared<Node>();
    node->bytes = std::move(bytes);
    node->read_only = read_only;
    node->volume = VOLUME;
    node->id = next_id_++;
    names_[name] = std::move(node);
}

void FakeSystem::put_folder(const std::string& name) {
    auto node = std::make_shared<Node>();
    node->folder = true;
    node->volume = VOLUME;
    node->id = next_id_++;
    names_[name] = std::move(node);
}

void FakeSystem::set_identity(const std::string& name, os::FileIdentity identity) {
    // The identity belongs to the node, so every link to it and every handle open on it shows the
    // new one. An unknown name throws std::out_of_range.
    Node& node = *names_.at(name);
    node.volume = identity.volume;
    node.id = identity.index;
}

void FakeSystem::link(const std::string& existing, const std::string& new_name) {
    // Both names hold the same node, so bytes written through one are read through the other, and
    // the two report equal identities.
    names_[new_name] = names_.at(existing);
}

bool FakeSystem::exists(const std::string& name) const {
    return names_.count(name) != 0;
}

std::vector<std::string> FakeSystem::file_names() const {
    std::vector<std::string> names;
    for (const auto& [name, node] : names_)
        if (!node->folder && !node->generate && !node->expect) names.push_back(name);
    return names;
}

const std::vector<std::uint8_t>& FakeSystem::bytes_of(const std::string& name) const {
    const Node& node = *names_.at(name);
    if (node.generate || node.expect) throw std::logic_error(name + " holds no bytes");
    return node.bytes;
}

std::int64_t FakeSystem::position_of(os::Handle handle) const {
    const auto it = handles_.find(handle);
    return it == handles_.end() ? -1 : it->second.position;
}

// Leaves the position and the read count alone, so asking does not alter the coming read. With 86
// bytes, position 80, a read length of 10 and 50 bytes asked for, the answer is min(10, 6) = 6.
std::size_t FakeSystem::would_move(const CallRecord& call) const {
    const auto size = static_cast<std::size_t>(call.size);
    if (call.kind == Call::read_stdin) return std::min(size, stdin_.size() - stdin_read_);
    if (call.kind != Call::read) return size;
    const auto it = handles_.find(call.handle);
    if (it == handles_.end()) return 0;
    const Node& node = *it->second.node;
    const std::uint64_t length = node.generate ? node.generated_size : node.bytes.size();
    const auto position = static_cast<std::uint64_t>(it->second.position);
    // Taking the smaller of length and position before subtracting gives 0 for a position past the
    // end, where the unsigned difference would wrap to a huge number.
    return static_cast<std::size_t>(std::min<std::uint64_t>(read_length(it->second, size),
                                                            length - std::min(length, position)));
}

// Picks the length by the reads already made through this handle, wrapping round the list: lengths
// 3 and 5 give at most 3, 5, 3, 5 bytes. The list is looked up by the name used at open, so
// another link to the same node has its own.
std::size_t FakeSystem::read_length(const OpenFile& file, std::size_t size) const {
    const auto it = read_lengths_.find(file.name);
    if (it == read_lengths_.end() || it->second.empty()) return size;
    return std::min(size, it->second[file.reads % it->second.size()]);
}

void FakeSystem::put_generated_file(const std::string& name, std::uint64_t size,
                                    BlockFunction generate) {
    // The read-only flag makes open refuse write access, so no write reaches a node whose bytes
    // come from a function.
    put_file(name, {}, /*read_only=*/true);
    Node& node = *names_.at(name);
    node.generate = std::move(generate);
    node.generated_size = size;
}

void FakeSystem::sink_created_files(const std::string& name, BlockFunction expect) {
    // Only takes effect when open creates the name: a node already there stays as it is, and a
    // sink deleted and created again starts a fresh tally.
    sink_names_[name] = std::move(expect);
}

SinkTally FakeSystem::sink_tally(const std::string& name) const {
    const Node& node = *names_.at(name);
    if (!node.expect) throw std::out_of_range(name + " is not a sink");
    return node.tally;
}

std::size_t FakeSystem::count(Call kind) const {
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [&](const CallRecord& call) { return call.kind == kind; }));
}

std::size_t FakeSystem::count(Call kind, const std::string& name) const {
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(),
        [&](const CallRecord& call) { return call.kind == kind && call.name == name; }));
}

std::vector<std::string> FakeSystem::trace(std::initializer_list<Call> kinds) const {
    std::vector<std::string> lines;
    for (const CallRecord& call : calls_)
        if (std::find(kinds.begin(), kinds.end(), call.kind) != kinds.end())
            lines.push_back(describe(call));
    return lines;
}

// The form for all calls but open, which alone has access and creation to record.
CallRecord& FakeSystem::begin(Call kind, std::string name, os::Handle handle, std::int64_t size,
                              const Fault*& fault) {
    CallRecord call{kind, std::move(name)};
    call.handle = handle;
    call.size = size;
    return begin(std::move(call), fault);
}

// The reference returned is where the caller stores its results, so it must be filled before
// another call is begun: a growing record list moves its elements, and with recording off one slot
// is reused.
CallRecord& FakeSystem::begin(CallRecord made, const Fault*& fault) {
    fault = nullptr;
    // Copied first because the record may be moved from on the next line.
    const Call kind = made.kind;
    CallRecord& call = recording_ ? calls_.emplace_back(std::move(made)) : (unrecorded_ = made);
    if (kind_of(kind).failable) {
        // Both counters advance before the hook runs, so its index is the one the faults are
        // matched with. After an open and two reads, the second read is overall 3 and of_kind 2.
        const std::size_t overall = ++failable_;
        const std::size_t of_kind = ++per_kind_[kind];
        // Must precede the loop: the hook may add to the fault list, which would invalidate an
        // iteration under way and pointers into it.
        if (call_hook_) call_hook_(call, CallIndex{overall, of_kind});
        for (const Fault& candidate : faults_) {
            if (candidate.kind && *candidate.kind != kind) continue;
            const std::size_t n = candidate.kind ? of_kind : overall;
            // A plain fault matches one index only; with from_then_on and nth 3 it also matches 4,
            // 5 and so on. The first match in the order of adding wins.
            if (n == candidate.nth || (candidate.from_then_on && n > candidate.nth)) {
                fault = &candidate;
                break;
            }
        }
        // Error 0 can only mean a shortened transfer, so a call that moves no bytes runs as if
        // unhit and is not marked as faulted.
        if (fault && fault->error == code::success && !kind_of(kind).moves_bytes) fault = nullptr;
    }
    call.faulted = fault != nullptr;
    return call;
}

FakeSystem::OpenFile* FakeSystem::find(os::Handle handle) {
    const auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : &it->second;
}

// The order of the checks decides which error is reported when several apply: a fault comes first,
// then the name's form, then the open limit, and only then what stands under the name. With the
// limit reached, even a missing name gives too_many_open_files.
os::OpenResult FakeSystem::open(const std::string& name, os::Access access, os::Creation creation) {
    const Fault* fault;
    CallRecord made{Call::open, name};
    made.access = access;
    made.creation = creation;
    CallRecord& call = begin(std::move(made), fault);
    // Every refusal goes through here so that the record and the returned result carry the same
    // error.
    const auto refuse = [&](std::uint32_t error) {
        call.ok = false;
        call.error = error;
        return os::OpenResult{false, 0, error};
    };
    if (fault) return refuse(fault->error);

    // The empty name is a path that does not exist.
    if (name.empty()) return refuse(code::path_not_found);
    if (has_too_long_component(name)) return refuse(code::filename_too_long);
    if (open_limit_ && handles_.size() >= *open_limit_) return refuse(code::too_many_open_files);
    std::shared_ptr<Node> node;
    if (const auto it = names_.find(name); it != names_.end()) {
        // Refused before anything is made, so an existing node keeps its bytes.
        if (creation == os::Creation::create_new) return refuse(code::file_exists);
        node = it->second;
    } else {
        // A name in a folder that is not there.
        const auto last = std::find_if(name.rbegin(), name.rend(), separator);
        if (last != name.rend()) {
            // base() of the reverse iterator points just behind the separator, so one less ends
            // the text before it: "a/b.bmp" gives "a". The folder is looked up exactly as spelled;
            // slash and backslash are not interchangeable here.
            const std::string folder(name.begin(), last.base() - 1);
            const auto it = names_.find(folder);
            // An empty folder part, as in "/x", stands for the root and needs no node.
            if (!folder.empty() && (it == names_.end() || !it->second->folder))
                return refuse(code::path_not_found);
        }
        if (creation == os::Creation::open_existing) return refuse(code::file_not_found);
        node = std::make_shared<Node>();
        node->volume = VOLUME;
        node->id = next_id_++;
        if (const auto sink = sink_names_.find(name); sink != sink_names_.end())
            node->expect = sink->second;
        // A node made here is neither a folder nor read-only, so the access check below cannot
        // refuse it and leave a file behind from a failed open.
        names_[name] = node;
    }
    const bool may_write = access != os::Access::read;
    if (node->folder || (may_write && node->read_only)) return refuse(code::access_denied);

    const os::Handle handle = next_handle_;
    // Numbers only go up and are not reused, so a closed handle stays unknown and its later use is
    // reported as invalid_handle.
    next_handle_ += 4;
    // The handle owns a share of the node and starts at position 0 with no reads made, whatever
    // other handles on the same file have done.
    handles_[handle] = OpenFile{node, name, access != os::Access::write, may_write, 0, 0};
    call.handle = handle;
    return {true, handle, code::success};
}

bool FakeSystem::identity_of_name(const std::string& name, os::FileIdentity& identity) {
    const Fault* fault;
    CallRecord& call = begin(Call::identity_of_name, name, 0, 0, fault);
    const auto it = names_.find(name);
    // A folder counts as having no identity. On failure the caller's identity is left untouched.
    call.ok = !fault && it != names_.end() && !it->second->folder;
    if (call.ok) identity = {it->second->volume, it->second->id};
    return call.ok;
}

bool FakeSystem::identity_of_handle(os::Handle handle, os::FileIdentity& identity) {
    const Fault* fault;
    // Looked up before the call is recorded because the record takes its name from the open file;
    // an unknown handle is recorded with an empty name.
    OpenFile* file = find(handle);
    CallRecord& call =
        begin(Call::identity_of_handle, file ? file->name : std::string(), handle, 0, fault);
    call.ok = !fault && file != nullptr;
    if (call.ok) identity = {file->node->volume, file->node->id};
    return call.ok;
}

// The member pointer tells which permission the call needs, so reads and writes share one path. A
// null file means that nothing may move; a file together with an error means that up to limit
// bytes move and the error is still reported.
FakeSystem::Transfer FakeSystem::begin_transfer(Call kind, os::Handle handle, std::size_t size,
                                                bool OpenFile::*allowed) {
    const Fault* fault;
    OpenFile* file = find(handle);
    CallRecord& call = begin(kind, file ? file->name : std::string(), handle,
                             static_cast<std::int64_t>(size), fault);
    if (!file) return {call, nullptr, 0, code::invalid_handle};
    // The fault's bytes are capped by the request: moved 10 on a 4-byte call moves 4.
    if (fault) return {call, file, std::min(size, fault->moved), fault->error};
    if (!(file->*allowed)) return {call, nullptr, 0, code::access_denied};
    return {call, file, size, code::success};
}

os::TransferResult FakeSystem::Transfer::result(std::size_t count, std::uint32_t error_code) {
    call.count = count;
    call.error = error_code;
    return os::TransferResult{count, error_code};
}

os::TransferResult FakeSystem::read(os::Handle handle, std::uint8_t* data, std::size_t size) {
    Transfer transfer = begin_transfer(Call::read, handle, size, &OpenFile::may_read);
    if (!transfer.file) return transfer.result(0, transfer.error);
    OpenFile* file = transfer.file;
    // Must come before the count is raised, since the count selects the length. Applied to the
    // fault's limit, it leaves the smaller of the two.
    const std::size_t limit = read_length(*file, transfer.limit);
    ++file->reads;
    const std::uint32_t error = transfer.error;
    const Node& node = *file->node;
    if (node.expect) return transfer.result(0, code::invalid_function);
    const auto position = static_cast<std::uint64_t>(file->position);
    const std::uint64_t length = node.generate ? node.generated_size : node.bytes.size();
    // At or past the end nothing is available, so the read moves 0 bytes with success, which is
    // how the end of the file shows.
    const std::uint64_t available = position < length ? length - position : 0;
    const auto moved = static_cast<std::size_t>(std::min<std::uint64_t>(limit, available));
    if (node.generate)
        node.generate(position, data, moved);
    else
        std::copy_n(node.bytes.begin() + static_cast<std::ptrdiff_t>(position), moved, data);
    // Advances by what was moved, not by what was asked for, so the next read continues after a
    // short one.
    file->position += static_cast<std::int64_t>(moved);
    return transfer.result(moved, error);
}

os::TransferResult FakeSystem::write(os::Handle handle, const std::uint8_t* data,
                                     std::size_t size) {
    Transfer transfer = begin_transfer(Call::write, handle, size, &OpenFile::may_write);
    if (!transfer.file) return transfer.result(0, transfer.error);
    OpenFile* file = transfer.file;
    std::size_t limit = transfer.limit;
    std::uint32_t error = transfer.error;
    if (disk_room_) {
        // Taking the smaller value first keeps the room at 0 when it was set below what is already
        // written. With room 100 and 90 written, a 20-byte write moves 10 and reports disk_full.
        const std::size_t room = *disk_room_ - std::min(*disk_room_, disk_written_);
        if (limit > room) {
            limit = room;
            // An error from a fault is kept, so the test sees the one it asked for.
            if (error == code::success) error = code::disk_full;
        }
    }
    Node& node = *file->node;
    const auto position = static_cast<std::uint64_t>(file->position);
    if (node.expect) {
        // The buffer is a member so that its storage is reused from one sink write to the next.
        expected_block_.resize(limit);
        node.expect(position, expected_block_.data(), limit);
        // The whole block is compared first; bytes are counted one by one only when something
        // differs. Rewriting a bad block correctly does not lower the count.
        if (limit > 0 && std::memcmp(data, expected_block_.data(), limit) != 0)
            for (std::size_t i = 0; i < limit; ++i)
                node.tally.mismatches += data[i] != expected_block_[i] ? 1 : 0;
        node.tally.length = std::max(node.tally.length, position + limit);
    } else {
        std::vector<std::uint8_t>& bytes = node.bytes;
        const auto at = static_cast<std::size_t>(position);
        // Grows the file only when the write passes its end; a gap left by an earlier seek is
        // filled with zeros, and a write inside the file keeps the bytes behind it.
        if (limit > 0 && bytes.size() < at + limit) bytes.resize(at + limit);
        std::copy_n(data, limit, bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    file->position += static_cast<std::int64_t>(limit);
    // Counts bytes moved, so overwriting uses up room again and deleting a file returns none.
    disk_written_ += limit;
    return transfer.result(limit, error);
}

std::uint32_t FakeSystem::seek(os::Handle handle, std::int64_t offset) {
    const Fault* fault;
    OpenFile* file = find(handle);
    CallRecord& call = begin(Call::seek, file ? file->name : std::string(), handle, offset, fault);
    if (fault) return call.error = fault->error;
    if (!file) return call.error = code::invalid_handle;
    if (offset < 0) return call.error = code::negative_seek;
    // The offset is not checked against the length: a position past the end is allowed, and the
    // file grows only by a later write or set_end.
    file->position = offset;
    return code::success;
}

std::uint32_t FakeSystem::set_end(os::Handle handle) {
    const Fault* fault;
    OpenFile* file = find(handle);
    CallRecord& call = begin(Call::set_end, file ? file->name : std::string(), handle, 0, fault);
    if (fault) return call.error = fault->error;
    if (!file) return call.error = code::invalid_handle;
    if (!file->may_write) return call.error = code::access_denied;
    // The cut is made at the handle's position, so callers seek first. A position past the end
    // lengthens the file with zeros instead; a sink only takes over the new length and keeps its
    // mismatches.
    Node& node = *file->node;
    const auto position = static_cast<std::uint64_t>(file->position);
    if (node.expect)
        node.tally.length = position;
    else
        node.bytes.resize(static_cast<std::size_t>(position));
    return code::success;
}

std::uint32_t FakeSystem::remove(const std::string& name) {
    const Fault* fault;
    CallRecord& call = begin(Call::remove, name, 0, 0, fault);
    if (fault) return call.error = fault->error;
    const auto it = names_.find(name);
    if (it == names_.end()) return call.error = code::file_not_found;
    if (it->second->folder || it->second->read_only) return call.error = code::access_denied;
    // The channels open files without letting others delete them.
    for (const auto& [handle, file] : handles_)
        if (file.node == it->second) return call.error = code::sharing_violation;
    // Only this name goes; other links keep the node and its bytes alive.
    names_.erase(it);
    return code::success;
}

void FakeSystem::close(os::Handle handle) {
    const Fault* fault;
    OpenFile* file = find(handle);
    CallRecord& call = begin(Call::close, file ? file->name : std::string(), handle, 0, fault);
    if (fault) {
        call.error = fault->error;  // the handle stays open
    } else if (!file) {
        call.error = code::invalid_handle;
    } else {
        handles_.erase(handle);
    }
}

// The bytes a fault lets through are appended even when it reports an error, so the captured text
// matches the count returned. Disk room does not apply to streams.
os::TransferResult FakeSystem::write_stream(Call kind, std::string& stream, const char* data,
                                            std::size_t size) {
    const Fault* fault;
    CallRecord& call = begin(kind, {}, 0, static_cast<std::int64_t>(size), fault);
    call.count = fault ? std::min(size, fault->moved) : size;
    call.error = fault ? fault->error : code::success;
    stream.append(data, call.count);
    return {call.count, call.error};
}

os::TransferResult FakeSystem::write_stdout(const char* data, std::size_t size) {
    return write_stream(Call::write_stdout, stdout_, data, size);
}

os::TransferResult FakeSystem::write_stderr(const char* data, std::size_t size) {
    return write_stream(Call::write_stderr, stderr_, data, size);
}

os::TransferResult FakeSystem::read_stdin(char* data, std::size_t size) {
    const Fault* fault;
    CallRecord& call = begin(Call::read_stdin, {}, 0, static_cast<std::int64_t>(size), fault);
    if (fault) {
        call.error = fault->error;
        return {0, call.error};
    }
    // Once the text is used up this gives 0 bytes with success, the end of the input.
    call.count = std::min(size, stdin_.size() - stdin_read_);
    std::copy_n(stdin_.begin() + static_cast<std::ptrdiff_t>(stdin_read_), call.count, data);
    stdin_read_ += call.count;
    return {call.count, code::success};
}

void FakeSystem::register_end_routine(os::EndRoutine routine, void* context) {
    const Fault* fault;
    // Made only for the record: this kind cannot fail, so the fault is always null. There is one
    // slot, and a later registration replaces the earlier.
    begin(Call::register_end_routine, {}, 0, 0, fault);
    end_routine_ = routine;
    end_context_ = context;
}

void FakeSystem::exit_process(int status) {
    const Fault* fault;
    begin(Call::exit_process, {}, 0, status, fault);
    // Checked before the status is stored, so a nested exit leaves the first status in place.
    if (in_end_routine_) throw std::logic_error("exit_process called from within the end routine");
    exit_status_ = status;
    // As the C library's exit: the registered routine runs once.
    if (end_routine_ != nullptr && !end_routine_ran_) {
        // Set before the call, so the routine is not run again by a later exit even if it threw.
        end_routine_ran_ = true;
        in_end_routine_ = true;
        try {
            end_routine_(end_context_);
        } catch (...) {
            // Cleared on the way out as well, or a later exit_process would be taken for a nested
            // one.
            in_end_routine_ = false;
            throw;
        }
        in_end_routine_ = false;
    }
    // Unwinds to run_process without closing handles, so a test can still count those left open.
    throw ProcessEnded{status};
}

std::optional<int> run_process(const std::function<void()>& body) {
    try {
        body();
    } catch (const ProcessEnded& ended) {
        return ended.status;
    }
    return std::nullopt;
}

}  // namespace bmpmerge::fake
