// A layer between a run and the system it uses: every call is passed on as
// it is, and `passed` sees each one after it, so that a witness that notes
// the calls or a wrapper that changes one of them overrides only what it
// changes. A backend call is added here once, for every layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fake/fake_system.h"
#include "io/os.h"

namespace bmpmerge::fake {

class Forwarding : public os::System {
public:
    explicit Forwarding(os::System& next) : next_(next) {}

    os::OpenResult open(const std::string& name, os::Access access,
                        os::Creation creation) override {
        const auto result = next_.open(name, access, creation);
        passed(Call::open);
        return result;
    }
    bool identity_of_name(const std::string& name, os::FileIdentity& identity) override {
        const bool found = next_.identity_of_name(name, identity);
        passed(Call::identity_of_name);
        return found;
    }
    bool identity_of_handle(os::Handle handle, os::FileIdentity& identity) override {
        const bool found = next_.identity_of_handle(handle, identity);
        passed(Call::identity_of_handle);
        return found;
    }
    os::TransferResult read(os::Handle handle, std::uint8_t* data, std::size_t size) override {
        const auto result = next_.read(handle, data, size);
        passed(Call::read);
        return result;
    }
    os::TransferResult write(os::Handle handle, const std::uint8_t* data,
                             std::size_t size) override {
        const auto result = next_.write(handle, data, size);
        passed(Call::write, data, size);
        return result;
    }
    std::uint32_t seek(os::Handle handle, std::int64_t offset) override {
        const auto error = next_.seek(handle, offset);
        passed(Call::seek);
        return error;
    }
    std::uint32_t set_end(os::Handle handle) override {
        const auto error = next_.set_end(handle);
        passed(Call::set_end);
        return error;
    }
    std::uint32_t remove(const std::string& name) override {
        const auto error = next_.remove(name);
        passed(Call::remove);
        return error;
    }
    void close(os::Handle handle) override {
        next_.close(handle);
        passed(Call::close);
    }
    os::TransferResult write_stdout(const char* data, std::size_t size) override {
        const auto result = next_.write_stdout(data, size);
        passed(Call::write_stdout, data, size);
        return result;
    }
    os::TransferResult write_stderr(const char* data, std::size_t size) override {
        const auto result = next_.write_stderr(data, size);
        passed(Call::write_stderr, data, size);
        return result;
    }
    os::TransferResult read_stdin(char* data, std::size_t size) override {
        const auto result = next_.read_stdin(data, size);
        passed(Call::read_stdin);
        return result;
    }
    void register_end_routine(os::EndRoutine routine, void* context) override {
        next_.register_end_routine(routine, context);
        passed(Call::register_end_routine);
    }
    // Seen before it is passed on, for it does not return.
    [[noreturn]] void exit_process(int status) override {
        passed(Call::exit_process, nullptr, static_cast<std::size_t>(status));
        os::end_process(next_, status);
    }

protected:
    // After each call (exit_process: before it, with its status as `size`);
    // `written` is what a write of bytes was given, `size` its length.
    virtual void passed(Call kind, const void* written = nullptr, std::size_t size = 0) {
        static_cast<void>(kind);
        static_cast<void>(written);
        static_cast<void>(size);
    }

    os::System& next_;
};

}  // namespace bmpmerge::fake
