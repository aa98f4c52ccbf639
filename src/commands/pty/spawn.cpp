#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "commands/pty/pty_commands.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace velmora::pty {

namespace {

std::string default_program() {
  const char* shell = std::getenv(platform::kShellVariable);
  if (shell && util::is_valid_utf8(shell)) return shell;
  return std::string(platform::DEFAULT_SHELL);
}

// Frees a claimed id unless the session was listed under it.
class ClaimGuard {
 public:
  ClaimGuard(PtyState& state, const std::string& id) : state_(state), id_(id) {}
  ~ClaimGuard() {
    if (!listed_) state_.release_claim(id_);
  }
  void listed() { listed_ = true; }

 private:
  PtyState& state_;
  const std::string& id_;
  bool listed_ = false;
};

// The payload bytes of a session's "pty:data" events that the page has not taken yet. Shared
// with the receipts, which may come after the reader has ended.
class Backlog {
 public:
  explicit Backlog(std::shared_ptr<platform::PtyWake> wake) : wake_(std::move(wake)) {}

  std::size_t bytes() const { return bytes_.load(); }
  // Whether the reader waits for the page to take some (it is woken then); otherwise a receipt
  // costs it no wake-up.
  void watch(bool watching) { watching_.store(watching); }
  static util::EventSink::Taken hold(const std::shared_ptr<Backlog>& self, std::size_t n) {
    self->bytes_ += n;
    return [self, n] {
      self->bytes_ -= n;
      if (self->watching_.load()) self->wake_->notify();
    };
  }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> watching_{false};
  std::shared_ptr<platform::PtyWake> wake_;
};

void pty_read_loop(util::EventSink& events, std::string id, std::shared_ptr<platform::PtyStop> stop,
                   platform::PtyReader reader, platform::PtyChild child, OutputBounds bounds) {
  const auto backlog = std::make_shared<Backlog>(reader.wake());
  std::string buffer(PTY_READ_CHUNK, '\0');
  util::Utf8StreamDecoder decoder;
  std::string chunk;  // read and decoded, not yet sent
  const auto send = [&] {
    std::string payload = PtyDataPayload{id, chunk}.json();
    chunk.clear();
    const std::size_t n = payload.size();
    (void)events.emit_tracked("pty:data", std::move(payload), Backlog::hold(backlog, n));
  };
  while (!stop->raised()) {
    const bool room = backlog->bytes() + chunk.size() < bounds.held_bytes;
    backlog->watch(!room || !chunk.empty());
    auto got = reader.read(buffer, room);
    if (!got || got->ended) break;
    decoder.feed(std::string_view(buffer).substr(0, got->bytes), chunk);
    // Sent at once while the page keeps up; gathered while it has not taken the last event.
    if (!chunk.empty() && (backlog->bytes() == 0 || chunk.size() >= bounds.event_bytes)) send();
  }
  decoder.finish(chunk);
  if (!chunk.empty()) send();
  // Fails the writes still queued; the terminal hangs up once the session has let go of its own
  // descriptors too.
  reader.close();
  const std::optional<platform::ExitStatus> status = child.wait(*stop);
  const std::optional<int> code = status ? platform::exit_code(*status) : std::nullopt;
  (void)events.emit("pty:exit", PtyExitPayload{id, code}.json());
  // Programs of the session that outlived the one started are ended once the session is killed.
  child.end_session(*stop);
}

}  // namespace

std::string PtyDataPayload::json() const {
  util::JsonWriter out(chunk.size() + chunk.size() / 8 + id.size() + 32);
  out.begin_object().field("id", id).field("chunk", chunk).end_object();
  return out.take();
}

std::string PtyExitPayload::json() const {
  util::JsonWriter out;
  out.begin_object().field("id", id).field("code", code).end_object();
  return out.take();
}

std::expected<void, std::string> pty_spawn(PtyState& state, util::EventSink& events, SpawnOptions options) {
  const std::string& id = options.id;
  if (!state.claim(id)) return std::unexpected(fmt::format("pty session `{}` already exists", id));
  ClaimGuard claim(state, id);

  auto pty = platform::open_pty(options.rows, options.cols);
  if (!pty) return std::unexpected("openpty: " + pty.error());

  const std::string program = options.shell ? *options.shell : default_program();
  platform::PtyCommand command(program);
  if (options.cwd) command.set_cwd(*options.cwd);
  command.set_env("TERM", "xterm-256color");
  if (options.env)
    for (const auto& [name, value] : *options.env) command.set_env(name, value);

  auto child = pty->program.spawn(command);
  if (!child) return std::unexpected(fmt::format("spawn `{}`: {}", program, child.error()));
  auto reader = pty->master.clone_reader();
  if (!reader) return std::unexpected("clone reader: " + reader.error());
  std::shared_ptr<platform::PtyStop> stop = reader->stop();
  auto writer = pty->master.take_writer();
  if (!writer) return std::unexpected("take writer: " + writer.error());
  reader->serve(*writer);

  auto started = platform::start_detached_thread(
      kReaderStackBytes, [&events, id, stop, reader = std::move(*reader), child = std::move(*child),
                          bounds = state.bounds()]() mutable {
        pty_read_loop(events, std::move(id), std::move(stop), std::move(reader), std::move(child), bounds);
      });
  // The child then goes with the body: it is killed and reaped, and the terminal closes.
  if (!started) return std::unexpected("start reader: " + started.error());

  state.insert(id, PtySession{std::make_shared<Locked<platform::PtyMaster>>(std::move(pty->master)),
                              std::move(*writer), std::move(stop)});
  claim.listed();
  return {};
}

}  // namespace velmora::pty
