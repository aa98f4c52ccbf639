#include "http_routes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string_view>

namespace velmora::stand_in {

namespace http = boost::beast::http;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A 192 x 128 gradient from the accent to the success colour: the one picture the service makes.
const std::string_view kPicture(
#include "picture_png.inc"
    , 751);

// Wall-clock seconds since the epoch; message ids, timestamps and updated_at are built from it.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Version 11 is HTTP/1.1. An empty type leaves Content-Type unset, and prepare_payload sets
// Content-Length from the body.
HttpResponse response(http::status status, std::string_view type, std::string body) {
  HttpResponse res{status, 11};
  if (!type.empty()) res.set(http::field::content_type, std::string(type));
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Serialises `body` compactly into an application/json answer.
Answer json_answer(http::status status, const json& body) {
  return {response(status, "application/json", body.dump())};
}

// Error answers share the shape {"detail": text}.
Answer detail(http::status status, std::string text) {
  return json_answer(status, {{"detail", std::move(text)}});
}

// No Content-Type and an empty body; used for preflight answers and the simulated 503.
Answer bodiless(http::status status) { return {response(status, "", "")}; }

std::string lower(std::string text) {
  // Casting to unsigned char first keeps bytes above 127 a valid argument to tolower. The length
  // never changes, which header_param relies on.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(std::string_view text) {
  // Only space, tab, CR and LF count as blank.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string text_member(const json& body, const char* key) {
  // A body that is not an object (a discarded parse among them), a missing key and a non-string
  // value all give "", so callers treat a wrong type as missing.
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// -1 marks a character that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands. For example "c%2D1" decodes to
    // "c-1", and "50%" stays "50%".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4; any other lead is rejected. For example "é" is C3 A9, and C3 >> 5 == 6 gives 2 bytes.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A NUL byte also makes the text count as binary.
    if (n == 0 || i + n > s.size() || c == 0) return false;
    // Only the 10xxxxxx pattern of continuation bytes is checked, not the value they encode.
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// The length the page counts: UTF-16 code units.
std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  // Every non-continuation byte starts a character, and a four-byte lead adds a second unit. For
  // example "a😀" (61 F0 9F 98 80) counts 1 + 2 = 3.
  for (unsigned char c : s) {
    if ((c >> 6) != 2) ++n;   // a character starts
    if ((c >> 3) == 30) ++n;  // four bytes: a surrogate pair
  }
  return n;
}

// The first `max` bytes of `s`, cut back to a character boundary.
std::string utf8_prefix(std::string_view s, std::size_t max) {
  // If s[max] is a continuation byte, the cut steps back until it sits before a lead byte. For
  // example "привет" is 12 bytes, and max 5 lands inside "и", so the result is the 4 bytes of
  // "пр".
  if (s.size() <= max) return std::string(s);
  while (max > 0 && (static_cast<unsigned char>(s[max]) >> 6) == 2) --max;
  return std::string(s.substr(0, max));
}

// A parameter of a header value ("name" in `form-data; name="files"`), not one that ends with it.
std::string header_param(std::string_view header, std::string_view name) {
  const std::string key = std::string(name) + "=";
  const std::string folded = lower(std::string(header));
  // The search runs on a lowercased copy, while the value is cut from the original header at the
  // same offset, so its case is kept.
  std::size_t at = folded.find(key);
  // A match must follow ';' or a space, so looking for "name" skips the "name=" inside
  // "filename=".
  while (at != std::string::npos && at > 0 && folded[at - 1] != ';' && folded[at - 1] != ' ')
    at = folded.find(key, at + 1);
  if (at == std::string::npos) return {};
  std::string_view rest = header.substr(at + key.size());
  // A quoted value runs to the next quote, with no escapes. An unquoted one runs to ';' and is
  // trimmed.
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find('"')));
  }
  return trim(rest.substr(0, rest.find(';')));
}

struct FormPart {
  std::string name, filename, type, data;
};

// multipart/form-data as browsers send it.
std::vector<FormPart> form_parts(const HttpRequest& request) {
  std::vector<FormPart> parts;
  const std::string type(request[http::field::content_type]);
  // Anything that is not multipart/form-data, or has no boundary, yields no parts.
  if (!lower(type).starts_with("multipart/form-data")) return parts;
  const std::string boundary = header_param(type, "boundary");
  if (boundary.empty()) return parts;
  const std::string& body = request.body();
  const std::string delimiter = "--" + boundary;
  // A preamble before the first delimiter is skipped, and a "--" right after a delimiter closes
  // the body.
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    // A part with no blank line after its headers, or no following delimiter, ends parsing; the
    // parts found so far are returned.
    if (head_end == std::string::npos) break;
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    FormPart part;
    std::string_view head(body.data() + pos, head_end - pos);
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      // The header name is lowercased, so "Content-Disposition" and "content-disposition" both
      // match.
      const std::string name = lower(std::string(line.substr(0, line.find(':'))));
      if (name == "content-disposition") {
        part.name = header_param(line, "name");
        part.filename = header_param(line, "filename");
      } else if (name == "content-type") {
        part.type = trim(line.substr(line.find(':') + 1));
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    // The data lies between the blank line and the CR LF that precedes the next delimiter, so that
    // CR LF is not part of it.
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skipping only the CR LF leaves pos on the next delimiter, which the loop then steps over.
    pos = next + 2;
  }
  return parts;
}

// A short tone as 16-bit mono WAV: what the speech route answers.
std::string tone_wav() {
  // At 16,000 Hz, 4,800 samples last 0.3 s. The data is 9,600 bytes, the RIFF size is 36 + 9,600 =
  // 9,636, and the whole file is 9,644 bytes.
  constexpr std::uint32_t rate = 16000, samples = rate * 3 / 10;
  std::string out;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  out += "RIFF";
  u32(36 + samples * 2);
  out += "WAVEfmt ";
  u32(16);
  // Format 1 (PCM), one channel, then a byte rate of 32,000 and a block align of 2 for 16-bit
  // mono.
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i)
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 440.0 * i / rate))));
  return out;
}

// The shape both login and registration answer with.
json account_answer(const Account& a) {
  return {{"access_token", a.token}, {"token_type", "bearer"}, {"user_id", a.user_id},
          {"username", a.username},  {"email", a.email},       {"tariff", a.tariff}};
}

json chat_summary(const Chat& chat) {
  return {{"id", chat.id}, {"title", chat.title}, {"updated_at", chat.updated_at}};
}

json chat_record(const Chat& chat) {
  // Depending on the chat's flag, messages form an object keyed by message id or an array in
  // stored order.
  json messages = chat.messages_as_object ? json::object() : json::array();
  for (const auto& m : chat.messages) {
    json record = {{"id", m.id}, {"role", m.role}, {"content", m.content}, {"timestamp", m.timestamp}};
    if (chat.messages_as_object)
      messages[m.id] = std::move(record);
    else
      messages.push_back(std::move(record));
  }
  json record = chat_summary(chat);
  record["history"] = {{"messages", std::move(messages)}};
  return record;
}

// An answer's text in the pieces it streams as: words with the blank after them.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each piece keeps the space or newline that ends it, so joining the pieces gives the text back.
  // For example "a b\n\nc" gives "a ", "b\n", "\n" and "c".
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == ' ' || text[i] == '\n') {
      out.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

// One stream event as it goes over the wire: an event line, the data line, a blank line, with
// CR LF line ends; sent in two pieces split in the middle of its bytes (often inside a character).
void add_event(Answer& answer, const json& event, std::chrono::milliseconds delay) {
  // The event line takes the JSON "type", or "message" when there is none.
  const std::string bytes =
      "event: " + event.value("type", std::string("message")) + "\r\ndata: " + event.dump() + "\r\n\r\n";
  // For example, a 41-byte event goes out as 20 bytes after `delay` and the other 21 bytes 3 ms
  // later.
  const std::size_t half = bytes.size() / 2;
  answer.pieces.push_back({delay, bytes.substr(0, half)});
  answer.pieces.push_back({3ms, bytes.substr(half)});
}

}  // namespace

HttpRoutes::HttpRoutes() {
  accounts_.push_back({"u-1", "demo", "demo@velmora.test", "velmora", "pro", "stand-in-token-1"});

  Chat first{"c-1", "u-1", "Как подключить runtime", 1'700'000'000, {}, true, true};
  first.messages = {
      {"m-2", "assistant",
       "Открой вкладку «Настройки» и нажми «Войти»: после входа в браузере приложение подключится само.",
       1'699'999'990},
      {"m-1", "user", "Как подключить приложение к аккаунту?", 1'699'999'980},
  };
  // The two seeded chats differ in both flags and in the scale of updated_at: seconds for the
  // first, milliseconds for the second. The first also stores its messages newest first.
  Chat second{"c-2", "u-1", "Пример разметки", 1'700'003'600'000, {}, false, false};
  second.messages = {
      {"m-3", "user", "Покажи разметку", 1'700'003'500},
      {"m-4", "assistant",
       "## Заголовок\n\nТекст с **жирным**, *курсивом* и `кодом`.\n\n- первый пункт\n- второй пункт\n\n"
       "| имя | размер |\n|---|---|\n| a.txt | 12 B |\n\n```bash\necho \"привет\"\n```\n\n"
       "[ссылка](https://example.com)",
       1'700'003'600},
  };
  chats_ = {std::move(first), std::move(second)};
}

bool HttpRoutes::allowed_origin(const std::string& origin) {
  return origin == "velmora://localhost" || origin.starts_with("http://127.0.0.1:") ||
         origin.starts_with("http://localhost:");
}

const Account* HttpRoutes::account_for_token(const std::string& token) const {
  // An empty token never matches an account.
  if (token.empty()) return nullptr;
  for (const auto& a : accounts_)
    if (a.token == token) return &a;
  return nullptr;
}

Chat* HttpRoutes::find_chat(const Account& account, const std::string& id) {
  // A chat that belongs to another account is treated as missing, so it gets 404 as well.
  for (auto& c : chats_)
    if (c.id == id && c.owner == account.user_id) return &c;
  return nullptr;
}

Answer HttpRoutes::answer(const HttpRequest& request) {
  const std::string origin(request[http::field::origin]);
  const bool cors = !origin.empty() && allowed_origin(origin);
  Answer out;
  // A preflight from an allowed origin gets 204 with the allowed methods and headers, cached for
  // 600 s. Without an Origin header, or from another origin, it gets 403.
  if (request.method() == http::verb::options) {
    out = bodiless(cors ? http::status::no_content : http::status::forbidden);
    if (cors) {
      out.response.set(http::field::access_control_allow_methods, "GET, POST, DELETE, OPTIONS");
      out.response.set(http::field::access_control_allow_headers, "Authorization, Content-Type, Accept");
      out.response.set(http::field::access_control_max_age, "600");
    }
  } else {
    std::string path(request.target());
    // The query string is dropped before routing, so "/api/chats?x=1" routes as "/api/chats".
    path = path.substr(0, path.find('?'));
    out = route(request, path);
  }
  // Each answer to an allowed origin names that origin and adds Vary: Origin.
  if (cors) {
    out.response.set(http::field::access_control_allow_origin, origin);
    out.response.set(http::field::vary, "Origin");
  }
  return out;
}

Answer HttpRoutes::route(const HttpRequest& request, const std::string& path) {
  const auto method = request.method();
  const bool post = method == http::verb::post, get = method == http::verb::get;
  // The parse does not throw. Malformed JSON gives a discarded value, and text_member turns it
  // into empty strings, so handlers answer 422.
  const json body = json::parse(request.body(), nullptr, false);

  if (post && path == "/api/auth/login") return login(body);
  if (post && path == "/api/auth/register") return register_account(body);
  // The picture, like login and registration, needs no token.
  if (get && path == "/static/stand-in/picture.png")
    return {response(http::status::ok, "image/png", std::string(kPicture))};

  std::string token(request[http::field::authorization]);
  token = token.starts_with("Bearer ") ? token.substr(7) : std::string();
  const Account* account = account_for_token(token);
  // Whether a route exists is decided before authentication, so an unknown path gives 404 even
  // without a token, and a known one without a valid token gives 401. DELETE is known only under
  // "/api/chats/".
  const bool known = get ? path == "/api/chats" || path.starts_with("/api/chats/") || path == "/api/v1/models"
                     : method == http::verb::delete_
                         ? path.starts_with("/api/chats/")
                         : post && (path == "/api/v1/chat/stream" || path == "/api/v1/images/generate" ||
                                    path == "/api/v1/files/upload" || path == "/api/v1/voice/transcribe" ||
                                    path == "/api/v1/voice/tts");
  if (!known) return detail(http::status::not_found, "Not Found");
  if (!account) return detail(http::status::unauthorized, "Not authenticated");

  if (path == "/api/chats") return list_chats(*account);
  if (path.starts_with("/api/chats/")) {
    // 11 is the length of "/api/chats/". The id is percent-decoded, and an empty id finds no chat.
    const std::string id = percent_decode(path.substr(11));
    return get ? load_chat(*account, id) : delete_chat(*account, id);
  }
  if (path == "/api/v1/models")
    return json_answer(http::status::ok, {{"models",
                                           {{{"model", "velmora-stand-in-mini"}, {"is_default", false}},
                                            {{"model", "velmora-stand-in"}, {"is_default", true}}}}});
  if (path == "/api/v1/chat/stream") return stream_chat(*account, body);
  if (path == "/api/v1/images/generate") return generate_image(body);
  if (path == "/api/v1/files/upload") return upload(request);
  if (path == "/api/v1/voice/transcribe") return transcribe(request);
  // Only POST /api/v1/voice/tts gets here, since every other known path returned above.
  return speak(body);
}

Answer HttpRoutes::login(const json& body) {
  const std::string email = lower(trim(text_member(body, "email")));
  // An address at "@down.test" simulates an outage and gets 503 before the credentials are
  // checked. The email is trimmed and lowercased, but the password must match exactly.
  if (email.ends_with("@down.test")) return bodiless(http::status::service_unavailable);
  for (const auto& a : accounts_)
    if (a.email == email && a.password == text_member(body, "password"))
      return json_answer(http::status::ok, account_answer(a));
  return detail(http::status::unauthorized, "Неверный email или пароль");
}

Answer HttpRoutes::register_account(const json& body) {
  const std::string email = lower(trim(text_member(body, "email")));
  const std::string password = text_member(body, "password");
  if (email.ends_with("@down.test")) return bodiless(http::status::service_unavailable);
  if (email.find('@') == std::string::npos || password.empty())
    return detail(http::status::unprocessable_entity, "Нужны email и пароль");
  for (const auto& a : accounts_)
    if (a.email == email) return detail(http::status::conflict, "Пользователь с таким email уже существует");
  const std::string n = std::to_string(accounts_.size() + 1);
  std::string username = trim(text_member(body, "username"));
  // Without a username, the part of the email before '@' is used.
  if (username.empty()) username = email.substr(0, email.find('@'));
  accounts_.push_back({"u-" + n, username, email, password, "free", "stand-in-token-" + n});
  return json_answer(http::status::ok, account_answer(accounts_.back()));
}

Answer HttpRoutes::list_chats(const Account& account) {
  json items = json::array();
  for (const auto& c : chats_)
    if (c.owner == account.user_id) items.push_back(chat_summary(c));
  // The value "array" makes the list a bare array; any other value wraps it in {"items": ...}.
  if (chats_form_ == "array") return json_answer(http::status::ok, items);
  return json_answer(http::status::ok, {{"items", std::move(items)}});
}

Answer HttpRoutes::load_chat(const Account& account, const std::string& id) {
  const Chat* chat = find_chat(account, id);
  if (!chat) return detail(http::status::not_found, "Chat not found");
  if (!chat->wrapped) return json_answer(http::status::ok, chat_record(*chat));
  return json_answer(http::status::ok, {{"chat", chat_record(*chat)}});
}

Answer HttpRoutes::delete_chat(const Account& account, const std::string& id) {
  // Only the caller's own chat is erased; the same id owned by someone else gives 404.
  auto it = std::find_if(chats_.begin(), chats_.end(),
                         [&](const Chat& c) { return c.id == id && c.owner == account.user_id; });
  if (it == chats_.end()) return detail(http::status::not_found, "Chat not found");
  chats_.erase(it);
  return json_answer(http::status::ok, {{"ok", true}});
}

Answer HttpRoutes::stream_chat(const Account& account, const json& body) {
  const std::string message = text_member(body, "message");
  const std::string session = text_member(body, "session_id");
  if (trim(message).empty() || session.empty())
    return detail(http::status::unprocessable_entity, "Нужны message и session_id");
  // "#status" fails with a plain-text 500 before any chat is created or changed.
  if (message.find("#status") != std::string::npos)
    return {response(http::status::internal_server_error, "text/plain; charset=utf-8",
                     "stand-in: the answer failed")};

  Chat* chat = find_chat(account, session);
  if (!chat) {
    // A new chat is titled by the message's first line, cut to at most 48 bytes on a character
    // boundary.
    const std::string first_line = trim(message.substr(0, message.find('\n')));
    chats_.push_back({session, account.user_id, utf8_prefix(first_line, 48), now_seconds(), {}, false, true});
    chat = &chats_.back();
  }
  const std::int64_t sent_at = now_seconds();
  // The user message is stored right away with an id like "m-<seconds>-u<index>". The assistant
  // message is stored only by the finished callback.
  chat->messages.push_back({"m-" + std::to_string(sent_at) + "-u" + std::to_string(chat->messages.size()),
                            "user", message, sent_at});
  chat->updated_at = sent_at;

  Answer out{response(http::status::ok, "text/event-stream; charset=utf-8", "")};
  out.response.set(http::field::cache_control, "no-cache");
  out.streamed = true;
  // An SSE comment line goes out at once, before any event.
  out.pieces.push_back({0ms, ": stand-in stream\r\n\r\n"});

  std::string text;
  bool stored = true;
  // The markers are checked in this order: "#events" beats "#error", which beats "#verbatim" and
  // "#long".
  if (message.find("#events") != std::string::npos) {
    // Every kind of event the page tells apart: a draft that is withdrawn, events it ignores, and
    // an empty "done" that leaves the answer as it stands.
    text = "Итог";
    add_event(out, {{"type", "token"}, {"text", "Черновик"}}, 40ms);
    add_event(out, {{"type", "assistant_message"}, {"text", ""}}, 300ms);
    add_event(out, {{"type", "tool"}, {"name", "fs_list"}, {"text", "ignored"}}, 300ms);
    // A token whose text is a number rather than a string.
    add_event(out, {{"type", "token"}, {"text", 42}}, 40ms);
    add_event(out, {{"type", "token"}, {"text", text}}, 40ms);
    add_event(out, {{"type", "done"}, {"text", ""}}, 300ms);
  } else if (message.find("#error") != std::string::npos) {
    // No assistant message is stored for an answer that ends in an error event.
    stored = false;
    add_event(out, {{"type", "token"}, {"text", "Начинаю отвечать… "}}, 40ms);
    add_event(out, {{"type", "error"}, {"text", "Стенд: ответ прерван"}}, 40ms);
  } else {
    if (const auto at = message.find("#verbatim\n"); at != std::string::npos) {
      // 10 is the length of "#verbatim\n", so everything after the marker line is streamed as
      // written.
      text = message.substr(at + 10);
    } else if (message.find("#long") != std::string::npos) {
      // 150 numbered words, with a blank line after every tenth.
      for (int i = 1; i <= 150; ++i) text += "слово " + std::to_string(i) + (i % 10 == 0 ? "\n\n" : " ");
    } else {
      text = "Вы написали: «" + trim(message) +
             "».\n\nЭто **тестовый** ответ стенда VELMORA:\n\n- пункт один\n- пункт два\n\n"
             "```js\nconsole.log(\"привет\");\n```\n";
    }
    for (const auto& w : words(text)) add_event(out, {{"type", "token"}, {"text", w}}, 40ms);
    add_event(out, {{"type", "done"}, {"text", text}}, 40ms);
  }
  // The "[DONE]" line closes every stream, 10 ms after the last event.
  out.pieces.push_back({10ms, "data: [DONE]\r\n\r\n"});

  // The chat is looked up again by id and owner rather than through `chat`, because chats_ can
  // grow or lose that chat while the stream runs. If the chat is gone, nothing is stored. The
  // callback captures this, so HttpRoutes must outlive the stream.
  out.finished = [this, id = session, owner = account.user_id, text, stored](bool completed) {
    if (!completed || !stored) return;
    for (auto& c : chats_)
      if (c.id == id && c.owner == owner) {
        const std::int64_t at = now_seconds();
        c.messages.push_back(
            {"m-" + std::to_string(at) + "-a" + std::to_string(c.messages.size()), "assistant", text, at});
        // The stored updated_at is in milliseconds here, while the user-message step above stores
        // seconds.
        c.updated_at = at * 1000;
      }
  };
  out.note = {{"session_id", session}, {"message", message}};
  return out;
}

Answer HttpRoutes::generate_image(const json& body) {
  const std::string prompt = text_member(body, "prompt");
  if (trim(prompt).empty()) return detail(http::status::unprocessable_entity, "Нужно описание картинки");
  // "#error" gives a 500 with a detail, and "#nourl" leaves out the url so that only the provider
  // and model come back.
  if (prompt.find("#error") != std::string::npos)
    return detail(http::status::internal_server_error, "Стенд: генерация недоступна");
  json answer = {{"provider", "stand-in"}, {"model", "stand-in-image"}};
  if (prompt.find("#nourl") == std::string::npos) answer["url"] = "/static/stand-in/picture.png";
  return json_answer(http::status::ok, answer);
}

Answer HttpRoutes::upload(const HttpRequest& request) {
  json files = json::array();
  json names = json::array();
  for (const auto& part : form_parts(request)) {
    // Parts not named "files" are ignored.
    if (part.name != "files") continue;
    names.push_back(part.filename);
    // A filename starting with "fail" rejects the whole request with 422, even after earlier files
    // have already taken numbers from next_file_.
    if (part.filename.starts_with("fail"))
      return detail(http::status::unprocessable_entity, "Стенд: файл «" + part.filename + "» не принят");
    // "noid" files get a null file_id and an ingest error, and take no number.
    if (part.filename.starts_with("noid")) {
      files.push_back(
          {{"name", part.filename}, {"file_id", nullptr}, {"ingest_error", "Стенд: файл не разобран"}});
      continue;
    }
    // Markdown carries the data only when it is valid UTF-8; binary files get "". next_file_ keeps
    // counting across requests.
    const bool text = valid_utf8(part.data);
    files.push_back({{"file_id", "file-" + std::to_string(next_file_++)},
                     {"name", part.filename},
                     {"size", part.data.size()},
                     {"markdown", text ? part.data : std::string()},
                     {"ingest_error", nullptr}});
  }
  if (files.empty())
    return detail(http::status::unprocessable_entity, "Нужен хотя бы один файл в части files");
  Answer out = json_answer(http::status::ok, {{"files", files}});
  out.note = {{"files", names}};
  return out;
}

Answer HttpRoutes::transcribe(const HttpRequest& request) {
  const FormPart* audio = nullptr;
  std::string language;
  const auto parts = form_parts(request);
  for (const auto& part : parts) {
    // When several parts are named "file", the last one wins. `audio` points into `parts`, which
    // stays alive until the answer is built.
    if (part.name == "file") audio = &part;
    if (part.name == "language") language = part.data;
  }
  if (!audio) return detail(http::status::unprocessable_entity, "Нужна запись в части file");
  Answer out = json_answer(http::status::ok,
                           {{"text", audio->data.empty() ? "" : "Привет от стенда"}, {"language", language}});
  out.note = {{"filename", audio->filename},
              {"type", audio->type},
              {"bytes", audio->data.size()},
              {"language", language}};
  return out;
}

Answer HttpRoutes::speak(const json& body) {
  const std::string text = text_member(body, "text");
  // The text check must come first: body.value would throw on a body that is not an object, and
  // such a body always has an empty text.
  if (text.empty()) return detail(http::status::unprocessable_entity, "Нужен текст");
  Answer out{response(http::status::ok, "audio/wav", tone_wav())};
  // The tone is the same whatever the text. The length is counted in UTF-16 units, and a missing
  // voice or speed is recorded as null.
  out.note = {{"text_length", utf16_length(text)},
              {"voice", body.value("voice", json())},
              {"speed", body.value("speed", json())}};
  return out;
}

}  // namespace velmora::stand_in
