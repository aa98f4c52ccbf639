/*
 * Declares, for each of the 26 page commands, a constant tuple of Required and Optional specs
 * whose keys decode reads in the order listed, and a for_each that hands every name and its tuple
 * to a visitor. A spec carries only its key; the value type lives in its template argument, so
 * decode(args, list) yields a tuple of those types, with a std::optional for each Optional spec.
 * Decoding stops at the first failure, so the order here decides which error a call with several
 * bad keys reports.
 */
#pragma once

// The keyed arguments of each command, in decoding order. The entries decode with these lists, so
// the decoding of every command can be exercised without running its body.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/page/args.h"

namespace velmora::page::arg_lists {

using Path = Required<std::string>;

inline constexpr std::tuple<Path> fs_read_text{{"path"}};
inline constexpr std::tuple<Path, Required<std::string>> fs_write_text{{"path"}, {"content"}};
inline constexpr std::tuple<Path> fs_read_bytes{{"path"}};
inline constexpr std::tuple<Path, Required<std::vector<std::uint8_t>>> fs_write_bytes{{"path"}, {"data"}};
inline constexpr std::tuple<Path> fs_list{{"path"}};
inline constexpr std::tuple<Path> fs_stat{{"path"}};
// recursive is Required, so a call that leaves it out fails as a missing key rather than reading
// as false.
inline constexpr std::tuple<Path, Required<bool>> fs_mkdir{{"path"}, {"recursive"}};
inline constexpr std::tuple<Path, Required<bool>> fs_remove{{"path"}, {"recursive"}};
inline constexpr std::tuple<Path> fs_exists{{"path"}};
// An empty list makes decode read no key at all, so it succeeds whatever the payload holds, even a
// raw byte body.
inline constexpr std::tuple<> fs_home{};
inline constexpr std::tuple<Required<std::string>, Required<std::vector<std::string>>, Optional<std::string>,
                            Optional<std::vector<NamePair>>, Optional<std::uint64_t>>
    shell_exec{{"cmd"}, {"args"}, {"cwd"}, {"env"}, {"timeoutMs"}};
inline constexpr std::tuple<Required<std::string>> shell_which{{"name"}};
// cols and rows decode as u16: 0 passes, and 65536 fails with an invalid value error that names
// u16.
inline constexpr std::tuple<Required<std::string>, Optional<std::string>, Optional<std::string>,
                            Optional<std::vector<NamePair>>, Required<std::uint16_t>, Required<std::uint16_t>>
    pty_spawn{{"id"}, {"shell"}, {"cwd"}, {"env"}, {"cols"}, {"rows"}};
inline constexpr std::tuple<Required<std::string>, Required<std::string>> pty_write{{"id"}, {"data"}};
inline constexpr std::tuple<Required<std::string>, Required<std::uint16_t>, Required<std::uint16_t>>
    pty_resize{{"id"}, {"cols"}, {"rows"}};
inline constexpr std::tuple<Required<std::string>> pty_kill{{"id"}};
inline constexpr std::tuple<> pty_list{};
inline constexpr std::tuple<> process_list{};
// force is Optional, so an absent or null force decodes to an empty optional, while pid must be
// present and fit in 32 bits.
inline constexpr std::tuple<Required<std::uint32_t>, Optional<bool>> process_kill{{"pid"}, {"force"}};
inline constexpr std::tuple<> process_self{};
inline constexpr std::tuple<> runtime_get_status{};
inline constexpr std::tuple<Required<std::string>> runtime_set_token{{"token"}};
inline constexpr std::tuple<> runtime_clear_token{};
inline constexpr std::tuple<> runtime_reconnect{};
inline constexpr std::tuple<> runtime_has_token{};
inline constexpr std::tuple<> runtime_login{};

// Calls `visit(name, list)` for each command, in the order of the registry.
template <class Visit>
void for_each(Visit&& visit) {
  // The names are string literals, so the string_views handed to visit stay valid after the call.
  visit(std::string_view("fs_read_text"), fs_read_text);
  visit(std::string_view("fs_write_text"), fs_write_text);
  visit(std::string_view("fs_read_bytes"), fs_read_bytes);
  visit(std::string_view("fs_write_bytes"), fs_write_bytes);
  visit(std::string_view("fs_list"), fs_list);
  visit(std::string_view("fs_stat"), fs_stat);
  visit(std::string_view("fs_mkdir"), fs_mkdir);
  visit(std::string_view("fs_remove"), fs_remove);
  visit(std::string_view("fs_exists"), fs_exists);
  visit(std::string_view("fs_home"), fs_home);
  visit(std::string_view("shell_exec"), shell_exec);
  visit(std::string_view("shell_which"), shell_which);
  visit(std::string_view("pty_spawn"), pty_spawn);
  visit(std::string_view("pty_write"), pty_write);
  visit(std::string_view("pty_resize"), pty_resize);
  visit(std::string_view("pty_kill"), pty_kill);
  visit(std::string_view("pty_list"), pty_list);
  visit(std::string_view("process_list"), process_list);
  visit(std::string_view("process_kill"), process_kill);
  visit(std::string_view("process_self"), process_self);
  visit(std::string_view("runtime_get_status"), runtime_get_status);
  visit(std::string_view("runtime_set_token"), runtime_set_token);
  visit(std::string_view("runtime_clear_token"), runtime_clear_token);
  visit(std::string_view("runtime_reconnect"), runtime_reconnect);
  visit(std::string_view("runtime_has_token"), runtime_has_token);
  visit(std::string_view("runtime_login"), runtime_login);
}

}  // namespace velmora::page::arg_lists
