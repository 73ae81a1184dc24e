# The version of the sources, which every package name, the Debian
# packages' version, the manual page, the .exe's version resource and the
# build information carry.
#
# The version a release has is the one the newest entry of
# packaging/changelog names (X.Y.Z). Made of the very commit that wrote that
# entry, the release is that version; made of any later commit, it is
#   X.Y.Z+git<N>.<commit>
# N the number of commits since that entry's, <commit> the first 12 digits
# of its hash: Debian's form for a snapshot, which sorts after X.Y.Z and
# after every snapshot before it, and names the commit it was made of.
#
# Where it comes from:
# - a clone: git (the commit that added the line "bmpmerge (X.Y.Z) " to the
#   changelog, and the commits since). A shallow clone whose history does
#   not reach that commit cannot count them.
# - an unpacked source archive, which has no git: its file VERSION, written
#   by tools/source_archive.py, which must name the changelog's version.
# - neither (a copy of the files alone): the changelog's version, and the
#   configure says in one line that nothing names the commit.
# A working tree with changes has the version of its commit: tools/release
# marks such a release in its build information, not in its names.
#
# Included by CMakeLists.txt before project(): BMPMERGE_RELEASE_VERSION
# (X.Y.Z, the project's version), BMPMERGE_VERSION (the full one),
# BMPMERGE_VERSION_COMMITS (N, 0 for the release itself: the fourth number
# of the .exe's version) and BMPMERGE_VERSION_FROM (git, VERSION or nothing:
# where it came from, or why nothing names it); the configure runs again
# when git's HEAD moves. Run as a script, it prints the full version:
#
#   cmake [-D BMPMERGE_SOURCE_DIR=DIR] [-D BMPMERGE_VERSION_REQUIRED=ON] -P cmake/version.cmake
#
# With BMPMERGE_VERSION_REQUIRED, sources that nothing names are an error:
# tools/release asks for that before it builds anything.

# bmpmerge_version(DIR): sets BMPMERGE_RELEASE_VERSION, BMPMERGE_VERSION and
# BMPMERGE_VERSION_FROM of the sources in DIR, in the caller's scope.
function(bmpmerge_version source_dir)
  set(changelog ${source_dir}/packaging/changelog)
  file(STRINGS ${changelog} first LIMIT_COUNT 1)
  if(NOT first MATCHES "^bmpmerge \\(([0-9]+\\.[0-9]+\\.[0-9]+)\\) ")
    message(FATAL_ERROR "packaging/changelog: its first line names no version "
                        "X.Y.Z of bmpmerge: '${first}'")
  endif()
  set(release ${CMAKE_MATCH_1})
  set(version ${release})
  set(from "")
  if(EXISTS ${source_dir}/.git)
    find_program(BMPMERGE_GIT git)
    if(NOT BMPMERGE_GIT)
      set(from "nothing: a git clone, but no git to ask")
    else()
      set(git ${BMPMERGE_GIT} -C ${source_dir})
      execute_process(COMMAND ${git} rev-parse --is-shallow-repository HEAD
        OUTPUT_VARIABLE answers RESULT_VARIABLE failed ERROR_VARIABLE error
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      string(REPLACE "\n" ";" answers "${answers}")
      if(failed)
        string(STRIP "${error}" error)
        set(from "nothing: git failed (${error})")
      else()
        list(GET answers 0 shallow)
        list(GET answers 1 head)
        if(shallow STREQUAL "true")
          set(from "nothing: a shallow clone, whose history may not reach the "
                   "changelog's entry (git fetch --unshallow)")
          string(CONCAT from ${from})
        endif()
      endif()
      if(NOT from)
        # The commit that wrote the entry: the newest that changed how often
        # the changelog holds its first line's start.
        execute_process(
          COMMAND ${git} log -n 1 --format=%H "-Sbmpmerge (${release}) " HEAD --
                  packaging/changelog
          OUTPUT_VARIABLE entry RESULT_VARIABLE failed
          OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(failed OR NOT entry)
          set(from "nothing: git finds no commit that wrote the changelog's "
                   "entry of ${release}")
          string(CONCAT from ${from})
        else()
          set(from git)
          if(NOT entry STREQUAL head)
            execute_process(COMMAND ${git} rev-list --count ${entry}..${head}
              OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE
              COMMAND_ERROR_IS_FATAL ANY)
            string(SUBSTRING ${head} 0 12 short)
            set(version ${release}+git${count}.${short})
          endif()
        endif()
      endif()
    endif()
  elseif(EXISTS ${source_dir}/VERSION)
    file(STRINGS ${source_dir}/VERSION named LIMIT_COUNT 1)
    string(REPLACE "." "\\." pattern ${release})
    if(NOT named MATCHES "^${pattern}(\\+git[0-9]+\\.[0-9a-f]+)?$")
      message(FATAL_ERROR "VERSION: '${named}' is not the changelog's version "
                          "${release} or a later commit's (${release}+git<N>.<commit>)")
    endif()
    set(version ${named})
    set(from VERSION)
  else()
    set(from "nothing: neither git nor the file VERSION of a source archive")
  endif()
  set(commits 0)
  if(version MATCHES "\\+git([0-9]+)\\.")
    set(commits ${CMAKE_MATCH_1})
  endif()
  set(BMPMERGE_RELEASE_VERSION ${release} PARENT_SCOPE)
  set(BMPMERGE_VERSION ${version} PARENT_SCOPE)
  set(BMPMERGE_VERSION_COMMITS ${commits} PARENT_SCOPE)
  set(BMPMERGE_VERSION_FROM ${from} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT BMPMERGE_SOURCE_DIR)
    get_filename_component(BMPMERGE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
  endif()
  bmpmerge_version(${BMPMERGE_SOURCE_DIR})
  if(BMPMERGE_VERSION_REQUIRED AND BMPMERGE_VERSION_FROM MATCHES "^nothing")
    string(REGEX REPLACE "^nothing: " "" why "${BMPMERGE_VERSION_FROM}")
    message(FATAL_ERROR "the version of ${BMPMERGE_SOURCE_DIR} names no commit: ${why}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${BMPMERGE_VERSION})
  return()
endif()

get_filename_component(bmpmerge_source_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
bmpmerge_version(${bmpmerge_source_dir})
if(BMPMERGE_VERSION_FROM MATCHES "^nothing: (.*)$")
  message(STATUS "bmpmerge: version ${BMPMERGE_VERSION}, naming no commit: "
                 "${CMAKE_MATCH_1}")
endif()
# A commit, a checkout or a new VERSION gives another version: the files git
# rewrites then (HEAD, its log, the branch's own file or the packed ones).
set(bmpmerge_version_inputs ${bmpmerge_source_dir}/packaging/changelog)
if(BMPMERGE_VERSION_FROM STREQUAL "git")
  execute_process(
    COMMAND ${BMPMERGE_GIT} -C ${bmpmerge_source_dir} rev-parse --path-format=absolute
            --git-path HEAD --git-path logs/HEAD --git-path packed-refs
    OUTPUT_VARIABLE git_files OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${BMPMERGE_GIT} -C ${bmpmerge_source_dir} symbolic-ref -q HEAD
    OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE detached)
  if(NOT detached)
    execute_process(
      COMMAND ${BMPMERGE_GIT} -C ${bmpmerge_source_dir} rev-parse --path-format=absolute
              --git-path ${branch}
      OUTPUT_VARIABLE branch_file OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(APPEND git_files "\n${branch_file}")
  endif()
  string(REPLACE "\n" ";" git_files "${git_files}")
  foreach(file IN LISTS git_files)
    if(EXISTS ${file})
      list(APPEND bmpmerge_version_inputs ${file})
    endif()
  endforeach()
elseif(BMPMERGE_VERSION_FROM STREQUAL "VERSION")
  list(APPEND bmpmerge_version_inputs ${bmpmerge_source_dir}/VERSION)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${bmpmerge_version_inputs})
