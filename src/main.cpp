// bmpmerge: merges 1.bmp to 5.bmp of the current directory into min.bmp,
// keeping the larger byte at every position.
#include <string>
#include <vector>

#include "io/runtime.h"
#include "merge/merge.h"

int main(int argc, char** argv) {
    // Lives until after the end routine has run.
    static bmpmerge::Runtime runtime(
        bmpmerge::os::native_system(),
        std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    runtime.install();
    bmpmerge::merge_run(runtime);
}
