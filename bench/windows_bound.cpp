// The lower bound of the Windows program: a run on five frames that makes
// the kernel32 calls bmpmerge.exe makes, in the same order with the same
// sizes (the probe of each name, the opens with their file types, the
// comparisons of open files, the 1024-byte reads and writes, the delete and
// the cuts, the console writes), and nothing else: no C++ run-time, no
// stack protector, every block merged at once by a loop the compiler
// vectorizes. Kernel32 only, linked statically with the same toolchain.
// Run it in a folder with 1.bmp to 5.bmp of 389206 bytes each; it writes
// min.bmp and the program's console lines, and ends with 0, or with 1 at
// the first call that fails.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

constexpr DWORD BLOCK = 1024;
constexpr DWORD FRAME_SIZE = 389206;
constexpr DWORD BLOCKS = (FRAME_SIZE + BLOCK - 1) / BLOCK;
constexpr DWORD ROOM = BLOCKS * BLOCK;

unsigned char input_bytes[ROOM];
unsigned char previous_bytes[ROOM];

[[noreturn]] void fail() {
    ExitProcess(1);
}

void check(BOOL done) {
    if (!done) fail();
}

// What the program learns of a name before it opens it: whether there is a
// file of that name.
bool probe(const char* name) {
    const HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information;
    check(GetFileInformationByHandle(handle, &information));
    CloseHandle(handle);
    return true;
}

void compare(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information;
    check(GetFileInformationByHandle(handle, &information));
}

HANDLE open(const char* name, DWORD creation) {
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    security.bInheritHandle = TRUE;
    const HANDLE handle =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &security, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) == FILE_TYPE_UNKNOWN) fail();
    return handle;
}

DWORD read(HANDLE handle, unsigned char* bytes) {
    DWORD got = 0;
    check(ReadFile(handle, bytes, BLOCK, &got, nullptr));
    return got;
}

void write(HANDLE handle, const void* bytes, DWORD size) {
    DWORD moved = 0;
    check(WriteFile(handle, bytes, size, &moved, nullptr));
    if (moved != size) fail();
}

void console(const char* text, DWORD size) {
    write(GetStdHandle(STD_OUTPUT_HANDLE), text, size);
}

// The larger byte at every position; vectorized at -O3.
[[gnu::noinline]] void merge(const unsigned char* first, const unsigned char* second,
                             unsigned char* result, DWORD size) {
    for (DWORD i = 0; i < size; ++i) result[i] = first[i] < second[i] ? second[i] : first[i];
}

// A name of the console lines, padded to its field.
void name_line(char digit) {
    char line[64];
    for (char& c : line) c = ' ';
    line[0] = digit;
    line[1] = '.';
    line[2] = 'b';
    line[3] = 'm';
    line[4] = 'p';
    console(line, sizeof line);
}

const char LINE_END[] = "\r\n";
const char STOP[] = "Stop - Program terminated.\r\n";

}  // namespace

int main() {
    // The first pass: 1.bmp read to its end, 2.bmp as far as 1.bmp reaches.
    probe("1.bmp");
    const HANDLE one = open("1.bmp", OPEN_EXISTING);
    probe("2.bmp");
    compare(one);
    const HANDLE two = open("2.bmp", OPEN_EXISTING);
    if (probe("min.bmp")) {
        compare(one);
        compare(two);
    }
    if (!DeleteFileA("min.bmp")) GetLastError();
    HANDLE out = open("min.bmp", CREATE_NEW);
    unsigned char first[BLOCK];
    unsigned char second[BLOCK];
    unsigned char result[BLOCK];
    // A whole block is written as soon as it is merged, the last part block
    // when the inputs are closed.
    DWORD last = 0;
    for (DWORD got; (got = read(one, first)) != 0;) {
        read(two, second);
        merge(first, second, result, got);
        if (got == BLOCK)
            write(out, result, got);
        else
            last = got;
    }
    CloseHandle(one);
    CloseHandle(two);
    if (last != 0) write(out, result, last);
    CloseHandle(out);
    console("1.bmp ,2.bmp", 12);
    console(LINE_END, 2);
    name_line('3');

    // The further passes: the input and min.bmp read alongside into memory,
    // merged at once, min.bmp opened again, cut and written anew.
    const char* const further[] = {"3.bmp", "4.bmp", "5.bmp"};
    for (const char* name : further) {
        probe(name);
        const HANDLE in = open(name, OPEN_EXISTING);
        probe("min.bmp");
        compare(in);
        const HANDLE previous = open("min.bmp", OPEN_EXISTING);
        for (DWORD done = 0; done < ROOM; done += BLOCK) {
            read(in, &input_bytes[done]);
            read(previous, &previous_bytes[done]);
        }
        merge(input_bytes, previous_bytes, input_bytes, FRAME_SIZE);
        CloseHandle(in);
        CloseHandle(previous);
        probe("min.bmp");
        out = open("min.bmp", OPEN_EXISTING);
        LONG high = 0;
        check(SetFilePointer(out, 0, &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER);
        check(SetEndOfFile(out));
        check(SetFilePointer(out, 0, &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER);
        for (DWORD done = 0; done < FRAME_SIZE; done += BLOCK)
            write(out, &input_bytes[done], FRAME_SIZE - done < BLOCK ? FRAME_SIZE - done : BLOCK);
        CloseHandle(out);
        console(LINE_END, 2);
        if (name[0] != '5') name_line(static_cast<char>(name[0] + 1));
    }
    console(STOP, sizeof STOP - 1);
    console(LINE_END, 2);
    return 0;
}
