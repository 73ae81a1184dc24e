// A DLL that the launcher (win32_launcher.cpp) loads into the unchanged
// Windows program before it runs. When it is loaded it points the program's
// import slots of the ten kernel32 functions the backend calls at wrappers
// of its own, which pass each call on and record it, and fail or shorten the
// calls the environment asks for.
//
// The wrappers count calls as the fake system counts its calls, by the
// fake's words, from 1 for each kind, so that "the 3rd open" is the same call
// on both:
//
//   open                CreateFileA with access, and GetFileType of its
//                       handle (and the CloseHandle of a handle GetFileType
//                       refused, and the DeleteFileA of the file it made)
//   identity            CreateFileA without access, GetFileInformationByHandle
//                       and CloseHandle of that handle
//   identity_of_handle  GetFileInformationByHandle of an open file's handle
//   read, write         ReadFile, WriteFile of an open file; a WriteFile
//                       that goes on where the last one of its handle left
//                       off, short, is part of the same write
//   seek, set_end       SetFilePointer, SetEndOfFile
//   remove              DeleteFileA
//   close               CloseHandle of an open file's handle
//   stdout, stderr,     GetStdHandle and the WriteFile (ReadFile) on the
//   stdin               handle it gave
//
// Calls on handles the layer did not see opened (those of the C run-time and
// the threads library) pass untouched and uncounted.
//
//   BMPMERGE_FAULT=KIND[.FUNCTION]:N[+]:CODE[:MOVED]
//       the N-th call of KIND (with +, that one and every later one) fails
//       in FUNCTION (by default the first kernel32 function of the kind:
//       CreateFileA for open and identity, WriteFile or ReadFile for the
//       console's kinds). CODE is the GetLastError code it leaves (0: the call fails
//       and leaves the code at 0) or `ok`: a read or write that succeeds.
//       A read or write first really moves MOVED bytes (default 0) of those
//       asked. A failed GetStdHandle gives INVALID_HANDLE_VALUE, `null` as
//       CODE makes it give no handle at all.
//   BMPMERGE_NO_STANDARD_HANDLES=1
//       GetStdHandle gives no handle (null) for any stream, as to a program
//       started without them
//   BMPMERGE_SHORT_EVERY=N
//       every N-th ReadFile and WriteFile on any handle the layer knows moves
//       only half of its bytes (at least one) and reports success
//   BMPMERGE_LOG=PATH
//       every call the layer counts, one line, written when the program
//       ends: "KIND N FUNCTION NAME ASKED -> RESULT moved M code C" with
//       " FAULT" when the fault hit it; then "fault hit" or "fault not
//       reached: ..." when a fault was set, and "open at the end: NAME" for
//       each file handle never closed
//
// A setting that cannot be read, a kind or function the layer does not know
// or a function that is not part of the kind: the layer writes what is
// wrong on standard error and ends the process with status 125. An import
// slot it cannot point at its wrapper (the program imports no such function
// from KERNEL32.dll, or the slot's page cannot be made writable): status
// 124. No run of the program ends with either.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UINT SETTINGS_REFUSED = 125;
constexpr UINT SLOT_NOT_PATCHED = 124;

enum Kind {
    OPEN,
    IDENTITY,
    IDENTITY_OF_HANDLE,
    READ,
    WRITE,
    SEEK,
    SET_END,
    REMOVE,
    CLOSE,
    STDOUT,
    STDERR,
    STDIN,
    KINDS
};
const char* const KIND_WORDS[KINDS] = {"open",    "identity", "identity_of_handle",
                                       "read",    "write",    "seek",
                                       "set_end", "remove",   "close",
                                       "stdout",  "stderr",   "stdin"};

enum Function {
    CREATE_FILE,
    READ_FILE,
    WRITE_FILE,
    SET_FILE_POINTER,
    SET_END_OF_FILE,
    DELETE_FILE,
    CLOSE_HANDLE,
    GET_FILE_TYPE,
    GET_FILE_INFORMATION,
    GET_STD_HANDLE,
    FUNCTIONS
};
const char* const FUNCTION_NAMES[FUNCTIONS] = {
    "CreateFileA",    "ReadFile",     "WriteFile",
    "SetFilePointer", "SetEndOfFile", "DeleteFileA",
    "CloseHandle",    "GetFileType",  "GetFileInformationByHandle",
    "GetStdHandle"};

// The functions a call of each kind is made of, the first the one a fault
// of the kind hits when it names none.
struct KindFunctions {
    Function first;
    std::vector<Function> all;
};
const KindFunctions& functions_of(int kind) {
    static const KindFunctions table[KINDS] = {
        {CREATE_FILE, {CREATE_FILE, GET_FILE_TYPE, CLOSE_HANDLE, DELETE_FILE}},
        {CREATE_FILE, {CREATE_FILE, GET_FILE_INFORMATION, CLOSE_HANDLE}},
        {GET_FILE_INFORMATION, {GET_FILE_INFORMATION}},
        {READ_FILE, {READ_FILE}},
        {WRITE_FILE, {WRITE_FILE}},
        {SET_FILE_POINTER, {SET_FILE_POINTER}},
        {SET_END_OF_FILE, {SET_END_OF_FILE}},
        {DELETE_FILE, {DELETE_FILE}},
        {CLOSE_HANDLE, {CLOSE_HANDLE}},
        {WRITE_FILE, {GET_STD_HANDLE, WRITE_FILE}},
        {WRITE_FILE, {GET_STD_HANDLE, WRITE_FILE}},
        {READ_FILE, {GET_STD_HANDLE, READ_FILE}},
    };
    return table[kind];
}

struct Fault {
    bool set = false;
    std::string text;
    int kind = -1;
    Function function = CREATE_FILE;
    unsigned long nth = 0;
    bool from_then_on = false;
    bool succeeds = false;   // CODE `ok`
    bool no_handle = false;  // CODE `null`
    DWORD code = 0;
    unsigned long moved = 0;
    bool hit = false;
};

Fault fault;
unsigned long short_every = 0;
bool no_standard_handles = false;
unsigned long transfers = 0;
std::string log_path;
std::string log_text;
unsigned long counts[KINDS];

[[noreturn]] void refuse(UINT status, const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text,
              static_cast<DWORD>(length < 0 ? 0 : std::strlen(text)), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), status);
    ExitProcess(status);
}

std::string environment(const char* name) {
    char value[1024];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    if (length == 0 || length >= sizeof value) return {};
    return std::string(value, length);
}

bool whole_number(const std::string& text, unsigned long& value) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return true;
}

void read_fault(const std::string& text) {
    fault.set = true;
    fault.text = text;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 3 || parts.size() > 4)
        refuse(SETTINGS_REFUSED, "fault layer: BMPMERGE_FAULT=%s is not KIND:N:CODE[:MOVED]\n",
               text.c_str());
    std::string kind = parts[0], function;
    if (const std::size_t dot = kind.find('.'); dot != std::string::npos) {
        function = kind.substr(dot + 1);
        kind.resize(dot);
    }
    for (int k = 0; k < KINDS; ++k)
        if (kind == KIND_WORDS[k]) fault.kind = k;
    if (fault.kind < 0)
        refuse(SETTINGS_REFUSED, "fault layer: BMPMERGE_FAULT=%s: no kind of call is named %s\n",
               text.c_str(), kind.c_str());
    const KindFunctions& functions = functions_of(fault.kind);
    fault.function = functions.first;
    if (!function.empty()) {
        int found = -1;
        for (int f = 0; f < FUNCTIONS; ++f)
            if (function == FUNCTION_NAMES[f]) found = f;
        if (found < 0)
            refuse(SETTINGS_REFUSED,
                   "fault layer: BMPMERGE_FAULT=%s: the layer wraps no function %s\n", text.c_str(),
                   function.c_str());
        bool part = false;
        for (const Function f : functions.all) part = part || f == found;
        if (!part)
            refuse(SETTINGS_REFUSED, "fault layer: BMPMERGE_FAULT=%s: a call of %s makes no %s\n",
                   text.c_str(), kind.c_str(), function.c_str());
        fault.function = static_cast<Function>(found);
    }
    std::string nth = parts[1];
    if (!nth.empty() && nth.back() == '+') {
        fault.from_then_on = true;
        nth.pop_back();
    }
    if (!whole_number(nth, fault.nth) || fault.nth == 0)
        refuse(SETTINGS_REFUSED,
               "fault layer: BMPMERGE_FAULT=%s: the call number %s is not 1 or more\n",
               text.c_str(), parts[1].c_str());
    const bool transfer = fault.function == READ_FILE || fault.function == WRITE_FILE;
    unsigned long code = 0;
    if (parts[2] == "ok" && transfer) {
        fault.succeeds = true;
    } else if (parts[2] == "null" && fault.function == GET_STD_HANDLE) {
        fault.no_handle = true;
    } else if (whole_number(parts[2], code)) {
        fault.code = static_cast<DWORD>(code);
    } else {
        refuse(SETTINGS_REFUSED, "fault layer: BMPMERGE_FAULT=%s: %s is no code for %s\n",
               text.c_str(), parts[2].c_str(), FUNCTION_NAMES[fault.function]);
    }
    if (parts.size() == 4 && (!transfer || !whole_number(parts[3], fault.moved)))
        refuse(SETTINGS_REFUSED, "fault layer: BMPMERGE_FAULT=%s: %s moves no %s bytes\n",
               text.c_str(), FUNCTION_NAMES[fault.function], parts[3].c_str());
}

void read_settings() {
    const std::string text = environment("BMPMERGE_FAULT");
    if (!text.empty()) read_fault(text);
    const std::string every = environment("BMPMERGE_SHORT_EVERY");
    if (!every.empty() && (!whole_number(every, short_every) || short_every == 0))
        refuse(SETTINGS_REFUSED, "fault layer: BMPMERGE_SHORT_EVERY=%s is not 1 or more\n",
               every.c_str());
    const std::string none = environment("BMPMERGE_NO_STANDARD_HANDLES");
    if (!none.empty() && none != "1")
        refuse(SETTINGS_REFUSED, "fault layer: BMPMERGE_NO_STANDARD_HANDLES=%s is not 1\n",
               none.c_str());
    no_standard_handles = none == "1";
    log_path = environment("BMPMERGE_LOG");
}

// --- Handles and the calls they belong to ----------------------------------------

enum class Use { file, probe, refused };

struct Known {
    HANDLE handle;
    std::string name;
    Use use;
    unsigned long call;  // the open or probe it was made by, for a probe and a refused open
    // Where the last WriteFile left off, when it moved less than asked.
    const char* resume_at = nullptr;
    DWORD resume_size = 0;
    unsigned long write_call = 0;
};

std::vector<Known> handles;

// The name and the open of the last handle GetFileType refused, once it is
// closed, until the next DeleteFileA.
std::string refused_name;
unsigned long refused_call = 0;

Known* known(HANDLE handle) {
    for (Known& k : handles)
        if (k.handle == handle) return &k;
    return nullptr;
}

void forget(HANDLE handle) {
    for (std::size_t i = 0; i < handles.size(); ++i)
        if (handles[i].handle == handle) {
            handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

// The console stream GetStdHandle was asked for last, the call of its kind
// that asked and the handle it gave: the WriteFile (ReadFile) that follows
// on that handle is part of that call.
struct Standard {
    int kind = -1;
    unsigned long call = 0;
    HANDLE handle = nullptr;
};
Standard standard;

int standard_kind(DWORD which) {
    return which == STD_OUTPUT_HANDLE ? STDOUT : which == STD_ERROR_HANDLE ? STDERR : STDIN;
}

// The console kind a transfer on `handle` belongs to; -1 when it is none.
int console_kind(HANDLE handle) {
    if (standard.kind < 0 || handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        handle != standard.handle)
        return -1;
    return standard.kind;
}

// Whether the fault hits call `call` of `kind` in `function`.
// A transfer it hits moves at most MOVED bytes in all, over every kernel32
// call of that one call: `allowance` is what is left of them.
unsigned long allowance = 0;
unsigned long allowance_of = 0;

bool hits(int kind, unsigned long call, Function function) {
    if (!fault.set || fault.kind != kind || fault.function != function) return false;
    if (call == fault.nth || (fault.from_then_on && call > fault.nth)) {
        if (!fault.hit || allowance_of != call) allowance = fault.moved;
        allowance_of = call;
        fault.hit = true;
        return true;
    }
    return false;
}

// The bytes a transfer of `size` that the fault hits really moves.
DWORD allowed(DWORD size) {
    const DWORD moved = allowance < size ? static_cast<DWORD>(allowance) : size;
    allowance -= moved;
    return moved;
}

void record(int kind, unsigned long call, Function function, const std::string& name,
            const std::string& asked, const std::string& result, unsigned long moved, DWORD code,
            bool faulted) {
    if (log_path.empty()) return;
    char line[512];
    std::snprintf(line, sizeof line, "%s %lu %s %s %s -> %s moved %lu code %lu%s\n",
                  KIND_WORDS[kind], call, FUNCTION_NAMES[function],
                  name.empty() ? "-" : name.c_str(), asked.empty() ? "-" : asked.c_str(),
                  result.c_str(), moved, static_cast<unsigned long>(code), faulted ? " FAULT" : "");
    log_text += line;
}

// A failure of `function` that leaves `code`.
void leave(DWORD code) {
    SetLastError(code);
}

// --- The wrappers -------------------------------------------------------------------

HANDLE WINAPI create_file(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD attributes, HANDLE model) {
    refused_call = 0;
    const int kind = access == 0 ? IDENTITY : OPEN;
    const unsigned long call = ++counts[kind];
    std::string asked = (access & GENERIC_READ) && (access & GENERIC_WRITE) ? "rw"
                        : (access & GENERIC_READ)                           ? "r"
                        : (access & GENERIC_WRITE)                          ? "w"
                                                                            : "none";
    asked += disposition == CREATE_NEW ? ",new" : disposition == OPEN_EXISTING ? ",old" : ",other";
    if (hits(kind, call, CREATE_FILE)) {
        record(kind, call, CREATE_FILE, name, asked, "invalid", 0, fault.code, true);
        leave(fault.code);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle =
        CreateFileA(name, access, share, security, disposition, attributes, model);
    const DWORD code = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    record(kind, call, CREATE_FILE, name, asked, handle == INVALID_HANDLE_VALUE ? "invalid" : "ok",
           0, code, false);
    if (handle != INVALID_HANDLE_VALUE)
        handles.push_back({handle, name, kind == IDENTITY ? Use::probe : Use::file, call});
    if (handle == INVALID_HANDLE_VALUE) SetLastError(code);
    return handle;
}

DWORD WINAPI get_file_type(HANDLE handle) {
    refused_call = 0;
    Known* k = known(handle);
    if (k == nullptr || k->use != Use::file) return GetFileType(handle);
    if (hits(OPEN, k->call, GET_FILE_TYPE)) {
        record(OPEN, k->call, GET_FILE_TYPE, k->name, "-", "unknown", 0, fault.code, true);
        k->use = Use::refused;
        leave(fault.code);
        return FILE_TYPE_UNKNOWN;
    }
    const DWORD type = GetFileType(handle);
    const DWORD code = GetLastError();
    record(OPEN, k->call, GET_FILE_TYPE, k->name, "-", std::to_string(type), 0,
           type == FILE_TYPE_UNKNOWN ? code : 0, false);
    if (type == FILE_TYPE_UNKNOWN) k->use = Use::refused;
    SetLastError(code);
    return type;
}

BOOL WINAPI get_file_information(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION information) {
    refused_call = 0;
    Known* k = known(handle);
    if (k == nullptr || (k->use != Use::file && k->use != Use::probe))
        return GetFileInformationByHandle(handle, information);
    const int kind = k->use == Use::probe ? IDENTITY : IDENTITY_OF_HANDLE;
    const unsigned long call = kind == IDENTITY ? k->call : ++counts[IDENTITY_OF_HANDLE];
    if (hits(kind, call, GET_FILE_INFORMATION)) {
        record(kind, call, GET_FILE_INFORMATION, k->name, "-", "no", 0, fault.code, true);
        leave(fault.code);
        return FALSE;
    }
    const BOOL known_information = GetFileInformationByHandle(handle, information);
    const DWORD code = known_information ? 0 : GetLastError();
    record(kind, call, GET_FILE_INFORMATION, k->name, "-", known_information ? "ok" : "no", 0, code,
           false);
    if (!known_information) SetLastError(code);
    return known_information;
}

BOOL WINAPI close_handle(HANDLE handle) {
    refused_call = 0;
    Known* k = known(handle);
    if (k == nullptr) return CloseHandle(handle);
    const int kind = k->use == Use::probe ? IDENTITY : k->use == Use::refused ? OPEN : CLOSE;
    const unsigned long call = kind == CLOSE ? ++counts[CLOSE] : k->call;
    const std::string name = k->name;
    if (kind == OPEN) {
        refused_name = name;
        refused_call = call;
    }
    if (hits(kind, call, CLOSE_HANDLE)) {
        // The handle stays open, as the fake leaves it.
        record(kind, call, CLOSE_HANDLE, name, "-", "failed", 0, fault.code, true);
        leave(fault.code);
        return FALSE;
    }
    const BOOL closed = CloseHandle(handle);
    const DWORD code = closed ? 0 : GetLastError();
    forget(handle);
    record(kind, call, CLOSE_HANDLE, name, "-", closed ? "ok" : "failed", 0, code, false);
    if (!closed) SetLastError(code);
    return closed;
}

// The bytes a transfer of `size` really moves: all, or half of them (at
// least one) every BMPMERGE_SHORT_EVERY-th transfer.
DWORD shortened(DWORD size) {
    if (short_every == 0 || size < 2 || ++transfers % short_every != 0) return size;
    return size / 2;
}

BOOL WINAPI read_file(HANDLE handle, LPVOID data, DWORD size, LPDWORD got,
                      LPOVERLAPPED overlapped) {
    refused_call = 0;
    Known* k = known(handle);
    const int console = console_kind(handle);
    if ((k == nullptr || k->use != Use::file) && console != STDIN)
        return ReadFile(handle, data, size, got, overlapped);
    const int kind = console == STDIN ? STDIN : READ;
    const unsigned long call = kind == STDIN ? standard.call : ++counts[READ];
    const std::string name = kind == STDIN ? "-" : k->name;
    const std::string asked = std::to_string(size);
    if (hits(kind, call, READ_FILE)) {
        DWORD moved = 0;
        if (const DWORD part = allowed(size); part > 0)
            ReadFile(handle, data, part, &moved, overlapped);
        if (got != nullptr) *got = moved;
        record(kind, call, READ_FILE, name, asked, fault.succeeds ? "ok" : "failed", moved,
               fault.succeeds ? 0 : fault.code, true);
        if (fault.succeeds) return TRUE;
        leave(fault.code);
        return FALSE;
    }
    DWORD moved = 0;
    const BOOL ok = ReadFile(handle, data, shortened(size), &moved, overlapped);
    const DWORD code = ok ? 0 : GetLastError();
    if (got != nullptr) *got = moved;
    record(kind, call, READ_FILE, name, asked, ok ? "ok" : "failed", moved, code, false);
    if (!ok) SetLastError(code);
    return ok;
}

BOOL WINAPI write_file(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written,
                       LPOVERLAPPED overlapped) {
    refused_call = 0;
    Known* k = known(handle);
    const int console = console_kind(handle);
    if ((k == nullptr || k->use != Use::file) && (console != STDOUT && console != STDERR))
        return WriteFile(handle, data, size, written, overlapped);
    const int kind = console == STDOUT || console == STDERR ? console : WRITE;
    unsigned long call = 0;
    std::string name;
    if (kind == WRITE) {
        // The rest of a write that moved less than it was asked is the same
        // write.
        const bool rest = k->resume_at == static_cast<const char*>(data) && k->resume_size == size;
        call = rest ? k->write_call : ++counts[WRITE];
        k->write_call = call;
        name = k->name;
    } else {
        call = standard.call;
        name = "-";
    }
    const std::string asked = std::to_string(size);
    DWORD moved = 0;
    BOOL ok = FALSE;
    DWORD code = 0;
    const bool faulted = hits(kind, call, WRITE_FILE);
    if (faulted) {
        if (const DWORD part = allowed(size); part > 0)
            WriteFile(handle, data, part, &moved, overlapped);
        ok = fault.succeeds;
        code = ok ? 0 : fault.code;
    } else {
        ok = WriteFile(handle, data, shortened(size), &moved, overlapped);
        code = ok ? 0 : GetLastError();
    }
    if (written != nullptr) *written = moved;
    record(kind, call, WRITE_FILE, name, asked, ok ? "ok" : "failed", moved, code, faulted);
    if (kind == WRITE) {
        k->resume_at =
            ok && moved > 0 && moved < size ? static_cast<const char*>(data) + moved : nullptr;
        k->resume_size = size - moved;
    }
    if (!ok) SetLastError(code);
    return ok;
}

DWORD WINAPI set_file_pointer(HANDLE handle, LONG low, PLONG high, DWORD method) {
    refused_call = 0;
    Known* k = known(handle);
    if (k == nullptr || k->use != Use::file) return SetFilePointer(handle, low, high, method);
    const unsigned long call = ++counts[SEEK];
    const long long offset =
        (static_cast<long long>(high ? *high : 0) << 32) | static_cast<unsigned long>(low);
    const std::string asked = std::to_string(offset);
    if (hits(SEEK, call, SET_FILE_POINTER)) {
        record(SEEK, call, SET_FILE_POINTER, k->name, asked, "failed", 0, fault.code, true);
        leave(fault.code);
        return INVALID_SET_FILE_POINTER;
    }
    const DWORD result = SetFilePointer(handle, low, high, method);
    const DWORD code = GetLastError();
    record(SEEK, call, SET_FILE_POINTER, k->name, asked, std::to_string(result), 0,
           result == INVALID_SET_FILE_POINTER ? code : 0, false);
    SetLastError(code);
    return result;
}

BOOL WINAPI set_end_of_file(HANDLE handle) {
    refused_call = 0;
    Known* k = known(handle);
    if (k == nullptr || k->use != Use::file) return SetEndOfFile(handle);
    const unsigned long call = ++counts[SET_END];
    if (hits(SET_END, call, SET_END_OF_FILE)) {
        record(SET_END, call, SET_END_OF_FILE, k->name, "-", "failed", 0, fault.code, true);
        leave(fault.code);
        return FALSE;
    }
    const BOOL ok = SetEndOfFile(handle);
    const DWORD code = ok ? 0 : GetLastError();
    record(SET_END, call, SET_END_OF_FILE, k->name, "-", ok ? "ok" : "failed", 0, code, false);
    if (!ok) SetLastError(code);
    return ok;
}

BOOL WINAPI delete_file(LPCSTR name) {
    // The deletion of the file an open made and GetFileType refused is
    // part of that open.
    const int kind = refused_call != 0 && refused_name == name ? OPEN : REMOVE;
    const unsigned long call = kind == OPEN ? refused_call : ++counts[REMOVE];
    refused_call = 0;
    if (hits(kind, call, DELETE_FILE)) {
        record(kind, call, DELETE_FILE, name, "-", "failed", 0, fault.code, true);
        leave(fault.code);
        return FALSE;
    }
    const BOOL ok = DeleteFileA(name);
    const DWORD code = ok ? 0 : GetLastError();
    record(kind, call, DELETE_FILE, name, "-", ok ? "ok" : "failed", 0, code, false);
    if (!ok) SetLastError(code);
    return ok;
}

HANDLE WINAPI get_std_handle(DWORD which) {
    refused_call = 0;
    if (which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE && which != STD_INPUT_HANDLE)
        return GetStdHandle(which);
    const int kind = standard_kind(which);
    Standard& s = standard;
    const unsigned long call = ++counts[kind];
    s.kind = kind;
    s.call = call;
    if (hits(kind, call, GET_STD_HANDLE)) {
        s.handle = fault.no_handle ? nullptr : INVALID_HANDLE_VALUE;
        record(kind, call, GET_STD_HANDLE, "-", "-", fault.no_handle ? "null" : "invalid", 0,
               fault.no_handle ? 0 : fault.code, true);
        if (!fault.no_handle) leave(fault.code);
        return s.handle;
    }
    s.handle = no_standard_handles ? nullptr : GetStdHandle(which);
    const DWORD code = GetLastError();
    record(kind, call, GET_STD_HANDLE, "-", "-",
           s.handle == nullptr                ? "null"
           : s.handle == INVALID_HANDLE_VALUE ? "invalid"
                                              : "ok",
           0, s.handle == INVALID_HANDLE_VALUE ? code : 0, false);
    SetLastError(code);
    return s.handle;
}

// --- The import slots ----------------------------------------------------------------

const void* const WRAPPERS[FUNCTIONS] = {
    reinterpret_cast<const void*>(&create_file),
    reinterpret_cast<const void*>(&read_file),
    reinterpret_cast<const void*>(&write_file),
    reinterpret_cast<const void*>(&set_file_pointer),
    reinterpret_cast<const void*>(&set_end_of_file),
    reinterpret_cast<const void*>(&delete_file),
    reinterpret_cast<const void*>(&close_handle),
    reinterpret_cast<const void*>(&get_file_type),
    reinterpret_cast<const void*>(&get_file_information),
    reinterpret_cast<const void*>(&get_std_handle),
};

// Points every slot of the program's imports from KERNEL32.dll that holds
// one of the wrapped functions at its wrapper; ends the process when one of
// them is not imported or its slot cannot be written.
void patch_slots() {
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleA(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    bool patched[FUNCTIONS] = {};
    if (directory.VirtualAddress != 0) {
        for (auto* module =
                 reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
             module->Name != 0; ++module) {
            if (_stricmp(reinterpret_cast<const char*>(base + module->Name), "kernel32.dll") != 0)
                continue;
            if (module->OriginalFirstThunk == 0)
                refuse(SLOT_NOT_PATCHED,
                       "fault layer: the program's imports from KERNEL32.dll have no names\n");
            const auto* names =
                reinterpret_cast<const IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
            for (; names->u1.AddressOfData != 0; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                const auto* by_name =
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                for (int f = 0; f < FUNCTIONS; ++f) {
                    if (std::strcmp(reinterpret_cast<const char*>(by_name->Name),
                                    FUNCTION_NAMES[f]) != 0)
                        continue;
                    DWORD protection = 0;
                    if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function,
                                        PAGE_READWRITE, &protection))
                        refuse(SLOT_NOT_PATCHED,
                               "fault layer: the import slot of %s cannot be made writable "
                               "(code %lu)\n",
                               FUNCTION_NAMES[f], GetLastError());
                    slots->u1.Function = reinterpret_cast<ULONG_PTR>(WRAPPERS[f]);
                    VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection,
                                   &protection);
                    patched[f] = true;
                }
            }
        }
    }
    for (int f = 0; f < FUNCTIONS; ++f)
        if (!patched[f])
            refuse(SLOT_NOT_PATCHED, "fault layer: the program imports no %s from KERNEL32.dll\n",
                   FUNCTION_NAMES[f]);
}

void write_log() {
    if (log_path.empty()) return;
    if (fault.set) {
        if (fault.hit) {
            log_text += "fault hit\n";
        } else {
            char line[256];
            std::snprintf(line, sizeof line,
                          "fault not reached: %s, the run made %lu calls of %s\n",
                          fault.text.c_str(), counts[fault.kind], KIND_WORDS[fault.kind]);
            log_text += line;
        }
    }
    for (const Known& k : handles) log_text += "open at the end: " + k.name + "\n";
    const HANDLE out = CreateFileA(log_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, log_text.data(), static_cast<DWORD>(log_text.size()), &written, nullptr);
    CloseHandle(out);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        read_settings();
        patch_slots();
    } else if (reason == DLL_PROCESS_DETACH) {
        write_log();
    }
    return TRUE;
}
