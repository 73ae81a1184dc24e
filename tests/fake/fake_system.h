// An operating system in memory for the unit tests: a flat file system of
// named nodes, handles with their own position and access, standard streams
// as byte strings, and a process end that throws instead of ending the test.
//
// Every call is recorded, so a test can assert the exact call pattern, and any
// call can be made to fail: the N-th of all calls, or the N-th of one kind,
// with any Windows error code, moving some or none of its bytes. A fault sweep
// runs a scenario once to count its calls, then once per call with that call
// failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/os.h"

namespace bmpmerge::fake {

// Thrown by exit_process once the end routine has run. exit_process called
// from within the end routine throws std::logic_error instead: the C
// library's exit would then be undefined.
struct ProcessEnded {
    int status;
};

// Every call of the seam that the fake answers, once: its name, the word
// that names it in a description, whether a Fault can hit it (every call
// but the two that set up and end the process) and whether it moves bytes
// (a fault of error 0 shortens such a call and leaves the others alone).
// The enum, describe() and the faults' count come from here; the forwarding
// layer of fake/forwarding.h passes each call on.
#define BMPMERGE_FAKE_CALLS(CALL)                                    \
    CALL(open, "open", true, false)                                  \
    CALL(identity_of_name, "identity", true, false)                  \
    CALL(identity_of_handle, "identity_of_handle", true, false)      \
    CALL(read, "read", true, true)                                   \
    CALL(write, "write", true, true)                                 \
    CALL(seek, "seek", true, false)                                  \
    CALL(set_end, "set_end", true, false)                            \
    CALL(remove, "remove", true, false)                              \
    CALL(close, "close", true, false)                                \
    CALL(write_stdout, "stdout", true, true)                         \
    CALL(write_stderr, "stderr", true, true)                         \
    CALL(read_stdin, "stdin", true, true)                            \
    CALL(register_end_routine, "register_end_routine", false, false) \
    CALL(exit_process, "exit", false, false)

enum class Call {
#define BMPMERGE_CALL_ENUM(id, word, failable, moves) id,
    BMPMERGE_FAKE_CALLS(BMPMERGE_CALL_ENUM)
#undef BMPMERGE_CALL_ENUM
};

struct CallKind {
    Call kind;
    const char* word;  // as describe() names it
    bool failable;
    bool moves_bytes;
};

inline constexpr CallKind CALL_KINDS[] = {
#define BMPMERGE_CALL_KIND(id, word, failable, moves) {Call::id, word, failable, moves},
    BMPMERGE_FAKE_CALLS(BMPMERGE_CALL_KIND)
#undef BMPMERGE_CALL_KIND
};

constexpr const CallKind& kind_of(Call kind) {
    return CALL_KINDS[static_cast<std::size_t>(kind)];
}

struct CallRecord {
    Call kind;
    // The name given, or the name the handle was opened under.
    std::string name;
    os::Handle handle = 0;  // the handle used, or the one an open returned
    std::int64_t size = 0;  // bytes asked for, the seek offset, or the exit status
    os::Access access = os::Access::read_write;  // open only
    os::Creation creation = os::Creation::open_existing;
    bool ok = true;           // open, identity: whether it succeeded
    std::uint32_t error = 0;  // the error code returned
    std::size_t count = 0;    // bytes moved
    bool faulted = false;     // a Fault hit this call
};

// "read 1.bmp 1024 -> 86", "open min.bmp rw new -> ok", "seek min.bmp 0", ...
std::string describe(const CallRecord& call);

// Where a call stands among the calls that can fail: `overall` over all of
// them, `of_kind` over those of its kind, both counting from 1 as a Fault's
// `nth` does.
struct CallIndex {
    std::size_t overall = 0;
    std::size_t of_kind = 0;
};

// Makes or checks the bytes of one block of a file that keeps no storage:
// `size` bytes from `offset` on.
using BlockFunction =
    std::function<void(std::uint64_t offset, std::uint8_t* data, std::size_t size)>;

// What a sink kept of the bytes written to it.
struct SinkTally {
    std::uint64_t length = 0;      // the file's length
    std::uint64_t mismatches = 0;  // bytes ever written that differed from the expected ones
};

// Which calls a fault hits. `nth` counts from 1, over all calls that can fail
// (the failable kinds of BMPMERGE_FAKE_CALLS) when `kind` is empty, over the
// calls of that kind otherwise. A fault with `from_then_on`
// hits the N-th call and every later one. A fault with error 0 only shortens
// a transfer (a read, a write, standard input or output); any other call it
// hits runs as usual.
struct Fault {
    std::optional<Call> kind;
    std::size_t nth = 1;
    std::uint32_t error = os::code::access_denied;
    std::size_t moved = 0;  // bytes a read or write still moves
    bool from_then_on = false;
};

// Results as Windows gives them: an open of a missing name 2 (of the empty
// name 3, of a name in a folder that is not there 3, of a name with a part
// longer than 255 characters 206), of a folder 5, with write access to a read-only file 5; a new
// file where a name stands 80; a delete of a missing name 2, of a folder or a read-only file 5, of
// a file that is open 32; a read without read access 5, a write or a cut without write access 5; an
// unknown handle 6. Share modes are not modelled. A close that a fault hits leaves its handle open.
class FakeSystem final : public os::System {
public:
    // Files. Names are compared as they are, case included.
    void put_file(const std::string& name, std::vector<std::uint8_t> bytes, bool read_only = false);
    void put_folder(const std::string& name);
    // A second name for the node of `existing` (a hard link).
    void link(const std::string& existing, const std::string& new_name);
    // The volume and the file index the node of `name` shows from now on.
    // Every file starts on one volume with an index of its own; a file
    // index is unique only within its volume, so a file elsewhere may show
    // the index of one here.
    void set_identity(const std::string& name, os::FileIdentity identity);
    bool exists(const std::string& name) const;
    // The names of the files that hold their bytes (no folders, generated
    // files or sinks), in order.
    std::vector<std::string> file_names() const;
    // The bytes of a file; throws std::out_of_range when there is none, and
    // std::logic_error for a generated file or a sink, which hold none.
    const std::vector<std::uint8_t>& bytes_of(const std::string& name) const;
    std::size_t open_handles() const { return handles_.size(); }
    // The position of an open handle in its file; -1 for an unknown handle.
    std::int64_t position_of(os::Handle handle) const;
    // The bytes a call that moves bytes would move as things stand, were no
    // fault to hit it: what a fault of error 0 can withhold. For a call
    // that the hook sees, before it is made.
    std::size_t would_move(const CallRecord& call) const;

    // Files larger than memory. A generated file is a read-only file of
    // `size` bytes whose blocks `generate` makes as they are read.
    void put_generated_file(const std::string& name, std::uint64_t size, BlockFunction generate);
    // Every file created under `name` from now on is a sink: it keeps no
    // bytes, only its length and the count of written bytes that differ from
    // what `expect` makes for their offsets. A sink cannot be read (error 1).
    void sink_created_files(const std::string& name, BlockFunction expect);
    // Throws std::out_of_range when `name` is not a sink.
    SinkTally sink_tally(const std::string& name) const;

    // Reads that move less than they ask for, as a pipe hands over what its
    // writer has written so far: the k-th read through a handle opened on
    // `name` (from 0, anew for each open) moves at most
    // lengths[k % lengths.size()] bytes; none: what it asks for. A fault's
    // partial transfer shortens such a read further.
    void set_read_lengths(const std::string& name, std::vector<std::size_t> lengths) {
        read_lengths_[name] = std::move(lengths);
    }

    // Failures and limits.
    void fail(Fault fault) { faults_.push_back(fault); }
    // Writes to files succeed for `bytes` in total; then a write moves what
    // fits and reports 112.
    void set_disk_room(std::size_t bytes) { disk_room_ = bytes; }
    // At most `handles` files open at once; an open beyond that fails with 4.
    void set_open_limit(std::size_t handles) { open_limit_ = handles; }

    // Standard streams.
    void set_stdin(std::string text) {
        stdin_ = std::move(text);
        stdin_read_ = 0;
    }
    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

    // Runs before every call that can fail, before the faults are matched
    // against it, so that a fault the hook adds for `index` hits that call.
    using CallHook = std::function<void(const CallRecord& call, CallIndex index)>;
    void set_call_hook(CallHook hook) { call_hook_ = std::move(hook); }

    // Whether calls are recorded (they are from the start). A run of millions
    // of calls turns it off; faults, hooks and failable_calls() still count
    // every call, calls(), count() and trace() only the recorded ones.
    void set_recording(bool on) { recording_ = on; }

    // The record of every recorded call, in order.
    const std::vector<CallRecord>& calls() const { return calls_; }
    std::size_t count(Call kind) const;
    std::size_t count(Call kind, const std::string& name) const;
    // describe() of every call of the given kinds, in order.
    std::vector<std::string> trace(std::initializer_list<Call> kinds) const;
    // The number of calls a fault with an empty kind counts.
    std::size_t failable_calls() const { return failable_; }
    std::optional<int> exit_status() const { return exit_status_; }

    // os::System
    os::OpenResult open(const std::string& name, os::Access access, os::Creation creation) override;
    bool identity_of_name(const std::string& name, os::FileIdentity& identity) override;
    bool identity_of_handle(os::Handle handle, os::FileIdentity& identity) override;
    os::TransferResult read(os::Handle handle, std::uint8_t* data, std::size_t size) override;
    os::TransferResult write(os::Handle handle, const std::uint8_t* data,
                             std::size_t size) override;
    std::uint32_t seek(os::Handle handle, std::int64_t offset) override;
    std::uint32_t set_end(os::Handle handle) override;
    std::uint32_t remove(const std::string& name) override;
    void close(os::Handle handle) override;
    os::TransferResult write_stdout(const char* data, std::size_t size) override;
    os::TransferResult write_stderr(const char* data, std::size_t size) override;
    os::TransferResult read_stdin(char* data, std::size_t size) override;
    void register_end_routine(os::EndRoutine routine, void* context) override;
    [[noreturn]] void exit_process(int status) override;

private:
    struct Node {
        std::vector<std::uint8_t> bytes;
        bool read_only = false;
        bool folder = false;
        std::uint64_t volume = 0;
        std::uint64_t id = 0;
        // A generated file: `generated_size` bytes made by `generate`.
        BlockFunction generate;
        std::uint64_t generated_size = 0;
        // A sink: written blocks are checked by `expect` and dropped.
        BlockFunction expect;
        SinkTally tally;
    };
    struct OpenFile {
        std::shared_ptr<Node> node;
        std::string name;
        bool may_read = false;
        bool may_write = false;
        std::int64_t position = 0;
        std::size_t reads = 0;  // made through the handle so far
    };
    // The most the next read through `file` may move by its read lengths.
    std::size_t read_length(const OpenFile& file, std::size_t size) const;

    // Records a call and returns the fault that hits it, if any.
    CallRecord& begin(Call kind, std::string name, os::Handle handle, std::int64_t size,
                      const Fault*& fault);
    CallRecord& begin(CallRecord made, const Fault*& fault);
    OpenFile* find(os::Handle handle);
    // The start that read and write share: the call recorded and the file
    // found; how many bytes the call may move and with which error; no file
    // when the call fails before it moves any.
    struct Transfer {
        CallRecord& call;
        OpenFile* file;
        std::size_t limit;
        std::uint32_t error;
        os::TransferResult result(std::size_t count, std::uint32_t error_code);
    };
    Transfer begin_transfer(Call kind, os::Handle handle, std::size_t size,
                            bool OpenFile::*allowed);
    os::TransferResult write_stream(Call kind, std::string& stream, const char* data,
                                    std::size_t size);

    std::map<std::string, std::shared_ptr<Node>> names_;
    std::map<os::Handle, OpenFile> handles_;
    std::uint64_t next_id_ = 1;
    os::Handle next_handle_ = 100;

    std::map<std::string, std::vector<std::size_t>> read_lengths_;
    std::vector<Fault> faults_;
    std::optional<std::size_t> disk_room_;
    std::optional<std::size_t> open_limit_;
    std::size_t disk_written_ = 0;

    std::string stdin_;
    std::size_t stdin_read_ = 0;
    std::string stdout_;
    std::string stderr_;

    std::vector<CallRecord> calls_;
    bool recording_ = true;
    CallRecord unrecorded_{Call::open, {}};  // the last call when not recording
    CallHook call_hook_;
    std::map<std::string, BlockFunction> sink_names_;
    std::vector<std::uint8_t> expected_block_;
    std::size_t failable_ = 0;
    std::map<Call, std::size_t> per_kind_;

    os::EndRoutine end_routine_ = nullptr;
    void* end_context_ = nullptr;
    bool end_routine_ran_ = false;
    bool in_end_routine_ = false;
    std::optional<int> exit_status_;
};

// Runs `body` as a process on the fake: the exit status it ended with, or
// nothing when it returned without ending.
std::optional<int> run_process(const std::function<void()>& body);

}  // namespace bmpmerge::fake
