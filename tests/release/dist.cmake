# The release suite (`cmake --workflow --preset dist`): tools/release makes
# the release folder build/dist, and every check of a package reads the file
# there, the file users download. Nothing is built in this folder itself.
#
# It runs after the native, Windows (64- and 32-bit), ARM64 and armhf
# suites: one check holds the programs tools/release built to the programs
# those suites tested (build/release, build/windows, build/windows32,
# build/aarch64, build/armhf), byte for byte. The zips' programs run under
# Wine, in a prefix of this folder's own, the ARM64 programs under
# qemu-aarch64, the armhf ones under qemu-arm.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(check ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_release.py)
set(check_dist ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_dist.py)
set(source ${PROJECT_SOURCE_DIR})
set(dist ${PROJECT_SOURCE_DIR}/build/dist)
set(version ${BMPMERGE_VERSION})
set(name ${PROJECT_NAME}-${version})

find_program(BMPMERGE_QEMU NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
find_program(BMPMERGE_QEMU_ARM NAMES qemu-arm qemu-arm-static REQUIRED)
find_program(BMPMERGE_WINE NAMES wine wine64 PATHS /usr/lib/wine REQUIRED)
# The 32-bit loader of wine32, which runs the win32 zip's program.
find_program(BMPMERGE_WINE32 NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
find_program(BMPMERGE_WINESERVER NAMES wineserver PATHS /usr/lib/wine REQUIRED)
find_program(BMPMERGE_STRIP_X86_64 NAMES strip REQUIRED)
find_program(BMPMERGE_STRIP_AARCH64 NAMES aarch64-linux-gnu-strip REQUIRED)
find_program(BMPMERGE_STRIP_WIN64 NAMES x86_64-w64-mingw32-strip REQUIRED)
find_program(BMPMERGE_STRIP_WIN32 NAMES i686-w64-mingw32-strip REQUIRED)
find_program(BMPMERGE_READELF_X86_64 NAMES readelf REQUIRED)
find_program(BMPMERGE_NM_X86_64 NAMES nm REQUIRED)
find_program(BMPMERGE_READELF_AARCH64 NAMES aarch64-linux-gnu-readelf REQUIRED)
find_program(BMPMERGE_NM_AARCH64 NAMES aarch64-linux-gnu-nm REQUIRED)
find_program(BMPMERGE_STRIP_ARMHF NAMES arm-linux-gnueabihf-strip REQUIRED)
find_program(BMPMERGE_READELF_ARMHF NAMES arm-linux-gnueabihf-readelf REQUIRED)
find_program(BMPMERGE_NM_ARMHF NAMES arm-linux-gnueabihf-nm REQUIRED)
find_program(BMPMERGE_OBJDUMP_WIN64 NAMES x86_64-w64-mingw32-objdump REQUIRED)
find_program(BMPMERGE_NM_WIN64 NAMES x86_64-w64-mingw32-nm REQUIRED)
find_program(BMPMERGE_OBJDUMP_WIN32 NAMES i686-w64-mingw32-objdump REQUIRED)
find_program(BMPMERGE_NM_WIN32 NAMES i686-w64-mingw32-nm REQUIRED)
# The checks of the copyright files parse them with python3-debian, a module
# of Debian's own interpreter.
find_program(BMPMERGE_DEBIAN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(BMPMERGE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

# Every file of the release folder, as tools/release names it.
set(zip ${name}-win64.zip)
set(zip32 ${name}-win32.zip)
set(tgz_x86_64 ${name}-linux-x86_64.tar.gz)
set(tgz_aarch64 ${name}-linux-aarch64.tar.gz)
set(deb_amd64 ${PROJECT_NAME}_${version}_amd64.deb)
set(deb_arm64 ${PROJECT_NAME}_${version}_arm64.deb)
set(tgz_armhf ${name}-linux-armv7l.tar.gz)
set(deb_armhf ${PROJECT_NAME}_${version}_armhf.deb)
set(source_archive ${name}.tar.gz)
set(buildinfo ${name}.buildinfo)
set(sbom ${name}.spdx.json)

# A clean clone makes the release of its commit; a working tree with
# changes makes the -dirty release tools/release makes for a local test,
# whose build information and source archive say so, and the checks hold
# it to that tree (the source archive to its files, the folder made again
# from it to its bytes).
# It is signed with a key made for the test. Where this machine's package
# archive does not serve the C library's source, tools/release stops; the
# folder is then made without it, and the file glibc-source-missing.txt says
# why, which the check of that source skips for.
set(keys ${CMAKE_BINARY_DIR}/keys)
set(glibc_source_missing ${CMAKE_BINARY_DIR}/glibc-source-missing.txt)
add_test(NAME "release: tools/release makes the release folder"
  COMMAND ${BMPMERGE_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_sources.py make-release
          ${source}/tools/release --key-folder ${keys} --record ${glibc_source_missing})
set_tests_properties("release: tools/release makes the release folder" PROPERTIES
  FIXTURES_SETUP dist TIMEOUT 1800)

# bmpmerge_dist_check(NAME COMMAND...): the test "release: NAME", a check of
# the release folder once it is made.
function(bmpmerge_dist_check test)
  add_test(NAME "release: ${test}" COMMAND ${ARGN})
  set_tests_properties("release: ${test}" PROPERTIES FIXTURES_REQUIRED dist)
endfunction()

bmpmerge_dist_check("SHA256SUMS holds every file of the release folder"
  ${check_dist} sums ${dist} --files SHA256SUMS ${zip} ${zip32} ${tgz_x86_64} ${tgz_aarch64}
  ${deb_amd64} ${deb_arm64} ${tgz_armhf} ${deb_armhf} ${source_archive} ${buildinfo} ${sbom}
  SHA256SUMS.minisig
  --sources ${glibc_source_missing})

# The version step in a repository of its own: two commits that differ in a
# document are two versions, each naming its commit; the folder's files are
# named by the version of these sources.
bmpmerge_dist_check("a commit after the changelog's entry is a version of its own"
  ${check_dist} versions --cmake ${CMAKE_COMMAND} --folder ${dist})

# What each release is refused for, before anything is built.
add_test(NAME "release: tools/release refuses a changed tree, naming the changes"
  COMMAND ${check_dist} refusal ${source}/tools/release)

# The programs tools/release built (tests off) and those the suites built
# and ran, byte for byte; the packages hold them stripped.
set(built ${source}/build/dist-build)
bmpmerge_dist_check("the shipped programs are those the suites tested"
  ${check_dist} shipped
  --linux ${dist}/${tgz_x86_64} ${dist}/${deb_amd64} ${built}/release/bmpmerge
          ${source}/build/release/bmpmerge ${BMPMERGE_STRIP_X86_64}
  --linux ${dist}/${tgz_aarch64} ${dist}/${deb_arm64} ${built}/aarch64/bmpmerge
          ${source}/build/aarch64/bmpmerge ${BMPMERGE_STRIP_AARCH64}
  --linux ${dist}/${tgz_armhf} ${dist}/${deb_armhf} ${built}/armhf/bmpmerge
          ${source}/build/armhf/bmpmerge ${BMPMERGE_STRIP_ARMHF}
  --windows ${dist}/${zip} ${built}/windows/bmpmerge.exe
            ${source}/build/windows/bmpmerge.exe ${BMPMERGE_STRIP_WIN64}
  --windows ${dist}/${zip32} ${built}/windows32/bmpmerge.exe
            ${source}/build/windows32/bmpmerge.exe ${BMPMERGE_STRIP_WIN32})

bmpmerge_dist_check("no package holds a path, user or host name of the build"
  ${check_dist} names ${dist}/${zip} ${dist}/${zip32} ${dist}/${tgz_x86_64} ${dist}/${tgz_aarch64}
  ${dist}/${deb_amd64} ${dist}/${deb_arm64} ${dist}/${tgz_armhf} ${dist}/${deb_armhf}
  --maps ${built}/release/bmpmerge.map ${built}/aarch64/bmpmerge.map
         ${built}/armhf/bmpmerge.map ${built}/windows/bmpmerge.map
         ${built}/windows32/bmpmerge.map)

bmpmerge_dist_check("every time in a package is the release's, every owner root"
  ${check_dist} stamps ${dist}/${zip} ${dist}/${zip32} ${dist}/${tgz_x86_64} ${dist}/${tgz_aarch64}
  ${dist}/${deb_amd64} ${dist}/${deb_arm64} ${dist}/${tgz_armhf} ${dist}/${deb_armhf}
  ${dist}/${source_archive})

bmpmerge_dist_check("every archive lists its entries by name, of fixed modes"
  ${check_dist} entries ${dist}/${zip} ${dist}/${zip32} ${dist}/${tgz_x86_64} ${dist}/${tgz_aarch64}
  ${dist}/${deb_amd64} ${dist}/${deb_arm64} ${dist}/${tgz_armhf} ${dist}/${deb_armhf}
  ${dist}/${source_archive})

# Read by python3-debian, as Debian's tools read a .buildinfo.
bmpmerge_dist_check("the build information names the commit and every package"
  ${BMPMERGE_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_dist.py buildinfo ${dist}/${buildinfo} --root ${source} --version ${version}
  --maps ${built}/release/bmpmerge.map ${built}/aarch64/bmpmerge.map
         ${built}/armhf/bmpmerge.map ${built}/windows/bmpmerge.map
         ${built}/windows32/bmpmerge.map)

bmpmerge_dist_check("the tar.gz archive"
  ${check} archive ${dist}/${tgz_x86_64} --folder ${name}-linux-x86_64 --source ${source})
bmpmerge_dist_check("the tar.gz archive (ARM64)"
  ${check} archive ${dist}/${tgz_aarch64} --folder ${name}-linux-aarch64 --source ${source}
  --emulator ${BMPMERGE_QEMU})
bmpmerge_dist_check("the Debian package"
  ${check} deb ${dist}/${deb_amd64} --architecture amd64 --version ${version}
  --source ${source})
bmpmerge_dist_check("the Debian package (ARM64)"
  ${check} deb ${dist}/${deb_arm64} --architecture arm64 --version ${version}
  --source ${source} --emulator ${BMPMERGE_QEMU})
bmpmerge_dist_check("the tar.gz archive (armhf)"
  ${check} archive ${dist}/${tgz_armhf} --folder ${name}-linux-armv7l --source ${source}
  --emulator ${BMPMERGE_QEMU_ARM})
bmpmerge_dist_check("the Debian package (armhf)"
  ${check} deb ${dist}/${deb_armhf} --architecture armhf --version ${version}
  --source ${source} --emulator ${BMPMERGE_QEMU_ARM})
bmpmerge_dist_check("lintian on the Debian package"
  ${check} lintian ${dist}/${deb_amd64})
set_tests_properties("release: lintian on the Debian package" PROPERTIES TIMEOUT 300)

# The program each package ships is hardened; the stack protector, fortify
# and the control-flow protection are read from our objects as tools/release
# compiled them (the compile commands of its build folder). ARMv7 has no
# control-flow protection to look for, and Debian's armhf C library makes
# no static PIE: that program is static at a fixed address.
foreach(platform x86_64 aarch64 armhf)
  if(platform STREQUAL "aarch64")
    set(packages ${tgz_aarch64} ${deb_arm64})
    set(folder ${built}/aarch64)
    set(feature --feature "AArch64 feature: BTI, PAC")
    set(tools --readelf ${BMPMERGE_READELF_AARCH64} --nm ${BMPMERGE_NM_AARCH64})
    set(suffix " (ARM64)")
  elseif(platform STREQUAL "armhf")
    set(packages ${tgz_armhf} ${deb_armhf})
    set(folder ${built}/armhf)
    set(feature --fixed-address)
    set(tools --readelf ${BMPMERGE_READELF_ARMHF} --nm ${BMPMERGE_NM_ARMHF})
    set(suffix " (armhf)")
  else()
    set(packages ${tgz_x86_64} ${deb_amd64})
    set(folder ${built}/release)
    set(feature --feature "x86 feature: IBT, SHSTK")
    set(tools --readelf ${BMPMERGE_READELF_X86_64} --nm ${BMPMERGE_NM_X86_64})
    set(suffix "")
  endif()
  foreach(package IN LISTS packages)
    if(package MATCHES "[.]deb$")
      set(kind "Debian package")
    else()
      set(kind "tar.gz archive")
    endif()
    bmpmerge_dist_check("the program of the ${kind}${suffix} is hardened"
      ${check} hardening ${dist}/${package}
      --objects ${folder}/CMakeFiles/bmpmerge_core.dir ${folder}/CMakeFiles/bmpmerge_os.dir
                ${folder}/CMakeFiles/bmpmerge_main.dir
      --compile-commands ${folder}/compile_commands.json ${feature} ${tools})
  endforeach()
endforeach()
foreach(bits 64 32)
  if(bits EQUAL 64)
    set(package ${zip})
    set(folder ${built}/windows)
    set(suffix "")
  else()
    set(package ${zip32})
    set(folder ${built}/windows32)
    set(suffix " (win32)")
  endif()
  bmpmerge_dist_check("the zip's program is hardened${suffix}"
    ${check} hardening ${dist}/${package} --objdump ${BMPMERGE_OBJDUMP_WIN${bits}}
    --objects ${folder}/CMakeFiles/bmpmerge_core.dir ${folder}/CMakeFiles/bmpmerge_os.dir
              ${folder}/CMakeFiles/bmpmerge_main.dir --nm ${BMPMERGE_NM_WIN${bits}})
endforeach()

# The programs of every architecture are built from the same libraries, and
# our code refuses stack objects of a size known only at run time.
set(check_sources ${BMPMERGE_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_sources.py)
bmpmerge_dist_check("every Debian package is built using the same sources"
  ${check_sources} built-using ${dist}/${deb_amd64} ${dist}/${deb_arm64} ${dist}/${deb_armhf})
bmpmerge_dist_check("our code refuses alloca and variable-length arrays"
  ${check_sources} stack-objects ${built}/release/compile_commands.json
  ${built}/aarch64/compile_commands.json ${built}/windows/compile_commands.json
  ${built}/windows32/compile_commands.json ${built}/armhf/compile_commands.json)

# The C library's source, the SBOM and the signature.
bmpmerge_dist_check("the release folder holds the C library's source"
  ${check_sources} glibc-source ${dist} --packages ${dist}/${tgz_x86_64} ${dist}/${tgz_aarch64}
  ${dist}/${deb_amd64} ${dist}/${deb_arm64} ${dist}/${tgz_armhf} ${dist}/${deb_armhf}
  --lists ${source}/build/debian-sources/apt/lists
  --without ${glibc_source_missing})
set_tests_properties("release: the release folder holds the C library's source" PROPERTIES
  SKIP_RETURN_CODE 77)
bmpmerge_dist_check("the SBOM describes the release folder"
  ${check_sources} sbom ${dist}/${sbom} --folder ${dist} --version ${version}
  --program ${dist}/${zip} ${built}/windows/bmpmerge.map
  --program ${dist}/${zip32} ${built}/windows32/bmpmerge.map
  --program ${dist}/${tgz_x86_64} ${built}/release/bmpmerge.map
  --program ${dist}/${deb_amd64} ${built}/release/bmpmerge.map
  --program ${dist}/${tgz_aarch64} ${built}/aarch64/bmpmerge.map
  --program ${dist}/${deb_arm64} ${built}/aarch64/bmpmerge.map
  --program ${dist}/${tgz_armhf} ${built}/armhf/bmpmerge.map
  --program ${dist}/${deb_armhf} ${built}/armhf/bmpmerge.map)
bmpmerge_dist_check("SHA256SUMS is signed"
  ${check_sources} signature ${dist} --public-key ${keys}/test.pub)

# The README's commands for the Linux archive, as they are written.
bmpmerge_dist_check("the README's commands for the Linux archive"
  ${check} readme ${source}/README.md --package ${dist}/${tgz_x86_64})

# The licences of what each program links, as its linker map tells, in the
# notices of each package that ships it.
foreach(package ${zip} ${zip32} ${tgz_x86_64} ${tgz_aarch64} ${deb_amd64} ${deb_arm64}
                ${tgz_armhf} ${deb_armhf})
  if(package MATCHES "win64")
    set(map ${built}/windows/bmpmerge.map)
  elseif(package MATCHES "win32")
    set(map ${built}/windows32/bmpmerge.map)
  elseif(package MATCHES "aarch64|arm64")
    set(map ${built}/aarch64/bmpmerge.map)
  elseif(package MATCHES "armv7l|armhf")
    set(map ${built}/armhf/bmpmerge.map)
  else()
    set(map ${built}/release/bmpmerge.map)
  endif()
  bmpmerge_dist_check("the licences in ${package}"
    ${BMPMERGE_DEBIAN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_release.py licences
    ${dist}/${package} --map ${map})
endforeach()

# The version of the project, in the title line of the manual page each
# package ships and in the version resource of each zip's program.
foreach(package ${zip} ${zip32} ${tgz_x86_64} ${tgz_aarch64} ${deb_amd64} ${deb_arm64}
                ${tgz_armhf} ${deb_armhf})
  bmpmerge_dist_check("the version of ${package}"
    ${check} version ${dist}/${package} --version ${version} --source ${source})
endforeach()

# The zips' programs under Wine (the 32-bit one under the 32-bit loader),
# with the server of this folder's prefix up from before the checks to
# after them.
include(${PROJECT_SOURCE_DIR}/tests/wine_fixture.cmake)
bmpmerge_wine_fixture(${BMPMERGE_WINE} ${BMPMERGE_WINESERVER} ${BMPMERGE_WINEPREFIX})
bmpmerge_dist_check("the zip archive"
  ${check} archive ${dist}/${zip} --folder ${name}-win64 --source ${source}
  --wine ${BMPMERGE_WINE})
bmpmerge_dist_check("the zip archive (win32)"
  ${check} archive ${dist}/${zip32} --folder ${name}-win32 --source ${source}
  --wine ${BMPMERGE_WINE32})
set_tests_properties("release: the zip archive" "release: the zip archive (win32)" PROPERTIES
  FIXTURES_REQUIRED "dist;wine" ENVIRONMENT WINEPREFIX=${BMPMERGE_WINEPREFIX})

# The source archive: the tracked files; unpacked where there is no git, it
# makes the same release folder again, and its native suite passes.
bmpmerge_dist_check("the source archive holds the tracked files"
  ${check_dist} source ${dist}/${source_archive} --root ${source} --prefix ${name}
  --version ${version})
# Made again as another user (nobody, where the tests run as root), then on
# a tmpfs (skipped where none can be mounted): every file the same.
bmpmerge_dist_check("a second release folder, by another user, elsewhere and later, is the same"
  ${check_dist} again ${dist} --archive ${dist}/${source_archive} --prefix ${name}
  --sign ${keys}/test.key --without-glibc-source ${glibc_source_missing})
bmpmerge_dist_check("a release folder made on a tmpfs is the same"
  ${check_dist} again ${dist} --archive ${dist}/${source_archive} --prefix ${name} --tmpfs
  --sign ${keys}/test.key --without-glibc-source ${glibc_source_missing})
bmpmerge_dist_check("the source archive's native suite passes"
  ${check_dist} suite ${dist}/${source_archive} --prefix ${name})
set_tests_properties(
  "release: a second release folder, by another user, elsewhere and later, is the same"
  "release: a release folder made on a tmpfs is the same"
  "release: the source archive's native suite passes"
  PROPERTIES TIMEOUT 3600)
# Skipped, and counted, where this machine has no user nobody, or no tmpfs.
set_tests_properties(
  "release: a second release folder, by another user, elsewhere and later, is the same"
  "release: a release folder made on a tmpfs is the same"
  PROPERTIES SKIP_RETURN_CODE 77)
