// The terminal's output as the page receives it: a stream of bytes cut into reads at any points,
// decoded as one stream and gathered into "pty:data" payloads. Each payload is JSON with `id`
// before `chunk` and valid UTF-8, and the chunks together are the stream's bytes with each
// maximal ill-formed subsequence replaced by U+FFFD, as ICU replaces them in the whole stream.

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/pty/pty_commands.h"
#include "fuzz_check.h"
#include "fuzz_utf8.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = velmora::fuzz;
  FuzzedDataProvider provider(data, size);
  // Session ids come from the page's JSON, so they are text.
  const std::string id = fuzz::icu_lossy(provider.ConsumeRandomLengthString(16));
  velmora::util::Utf8StreamDecoder decoder;
  std::string stream, chunks;
  const auto check = [&](const std::string& chunk) {
    const std::string payload = velmora::pty::PtyDataPayload{id, chunk}.json();
    FUZZ_CHECK(fuzz::icu_valid(payload));
    const auto v = nlohmann::ordered_json::parse(payload, nullptr, false);
    FUZZ_CHECK(v.is_object() && v.size() == 2);
    FUZZ_CHECK(v.begin().key() == "id" && (++v.begin()).key() == "chunk");
    FUZZ_CHECK(v["id"] == id);
    FUZZ_CHECK(v["chunk"].get<std::string>() == chunk);
    chunks += chunk;
  };
  while (provider.remaining_bytes() > 0) {
    const std::string read = provider.ConsumeRandomLengthString(velmora::pty::PTY_READ_CHUNK);
    if (read.empty()) break;
    stream += read;
    std::string chunk;
    decoder.feed(read, chunk);
    check(chunk);
  }
  std::string rest;
  decoder.finish(rest);
  check(rest);
  FUZZ_CHECK(chunks == fuzz::icu_lossy(stream));
  const auto code =
      provider.ConsumeBool() ? std::optional<int>(provider.ConsumeIntegral<int>()) : std::nullopt;
  const auto exit =
      nlohmann::ordered_json::parse(velmora::pty::PtyExitPayload{id, code}.json(), nullptr, false);
  FUZZ_CHECK(exit.is_object() && exit.size() == 2 && exit.begin().key() == "id");
  FUZZ_CHECK(code ? exit["code"] == *code : exit["code"].is_null());
  return 0;
}
