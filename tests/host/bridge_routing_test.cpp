// The bridge's routing and delivery without a window: what the page would receive.

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "host/bridge.h"
#include "support/fake_app.h"
#include "util/utf8.h"

namespace velmora::host {
namespace {

using json = nlohmann::json;

// Each row pairs an address with whether in_opener_scope must accept it; by the table, lower-case
// http and https with a host of at least two characters pass, as do mailto with a user and tel
// with digits only, while an upper-case scheme, a leading hyphen, a line break inside the address,
// other schemes and the empty string are refused.
TEST(OpenerScope, MatchesTheDefaultExpression) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/path?q=1", true},
      {"http://ab", true},
      {"https://ö.de/", true},
      {"https://ab\n", true},
      {"mailto:user@example.com", true},
      {"tel:88005553535", true},
      {"https://a", false},
      {"https://-example.com", false},
      {"https://a\nb", false},
      {"tel:+79991234567", false},
      {"mailto:", false},
      {"HTTPS://example.com", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com", false},
      {"velmora://localhost/index.html", false},
      {"", false},
  };
  // Streaming the address into the expectation names the failing row in the test output.
  for (const auto& [address, allowed] : cases) EXPECT_EQ(in_opener_scope(address), allowed) << address;
}

// What one delivery script hands the page.
json delivered(const std::string& script) {
  // A delivery script is the fixed head, one JSON argument and a closing parenthesis; for "return
  // __VELMORA_DELIVER__([[0,7,1,1,\"null\"]])" the parsed result is that one-item array.
  const std::string head = "return __VELMORA_DELIVER__(";
  EXPECT_TRUE(script.starts_with(head) && script.ends_with(")")) << script;
  return json::parse(script.substr(head.size(), script.size() - head.size() - 1));
}

// The same for a batch whose script names texts beside it: each name t<n> outside a literal
// stands for the n-th text, as the page's script engine reads it. A long text's leading parts
// come ahead in calls of their own, kept under its key until the script joins them.
json delivered(const PageOutbox::Batch& batch) {
  // Maps a key, as the digits captured from the script, to the concatenation of its parts in batch
  // order.
  std::map<std::string, std::string> kept;
  // A part's script must be exactly one keep call with a numeric key and its single text t0.
  const std::regex keep(R"(__VELMORA_DELIVER__\.keep\((\d+),t0\))");
  for (const auto& part : batch.parts) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(part.script, m, keep)) << part.script;
    EXPECT_EQ(part.texts.size(), 1u);
    // Each part must be valid UTF-8 alone, so the outbox's cuts fall between characters.
    EXPECT_TRUE(util::is_valid_utf8(part.texts.at(0))) << "each part is whole UTF-8";
    // Parts of one key arrive in order, so appending rebuilds the text's head from front to back.
    kept[m[1]] += part.texts.at(0);
  }
  // A copy, so that prepending the heads leaves the batch untouched.
  std::vector<std::string> texts = batch.texts;
  // The ^ anchors each match to the start of what is left, so only the leading join statements are
  // consumed; \1 requires the same number on both sides. For
  // "t0=__VELMORA_DELIVER__.joined(3,t0);return ...", text 0 gets key 3's head and rest becomes
  // "return ...".
  const std::regex join(R"(^t(\d+)=__VELMORA_DELIVER__\.joined\((\d+),t\1\);)");
  std::string rest = batch.script;
  // Setting rest to the suffix steps past each consumed statement until the script no longer
  // starts with a join.
  for (std::smatch m; std::regex_search(rest, m, join); rest = m.suffix()) {
    EXPECT_TRUE(kept.contains(m[2])) << m[0];
    // The batch's text is the tail; inserting at position 0 puts the kept head ahead of it.
    texts.at(std::stoul(m[1])).insert(0, kept[m[2]]);
    // Erasing makes a second join of the same key fail the check above and lets the check below
    // see any key never joined.
    kept.erase(m[2]);
  }
  EXPECT_TRUE(kept.empty()) << "every kept part is joined";
  std::string script;
  // Tracks whether the scan is inside a double-quoted literal, where t followed by digits is text
  // and not a name.
  bool literal = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (literal) {
      script += c;
      // An escaped character is copied with its backslash and skipped, so an escaped quote does
      // not end the literal.
      if (c == '\\') script += rest[++i];
      if (c == '"') literal = false;
    } else if (c == 't' && i + 1 < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i + 1]))) {
      // end moves past the whole run of digits, so t12 names text 12 and not text 1.
      std::size_t end = i + 1;
      while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
      // The name becomes its text as a JSON string literal; with texts[1] equal to {} the name t1
      // turns into "{}", leaving a script with inline literals only.
      script += json(texts.at(std::stoul(rest.substr(i + 1, end - i - 1)))).dump();
      // The loop's ++i then lands on the first character after the digits.
      i = end - 1;
    } else {
      // Outside a literal, a double quote opens one.
      literal = c == '"';
      script += c;
    }
  }
  // The rebuilt script now has the plain form the string overload parses.
  return delivered(script);
}

TEST(PageOutbox, LongTextsTravelBesideTheScriptExactly) {
  PageOutbox outbox([] {});
  // Texts at least this long are the candidates to travel beside the script; the last answer, one
  // byte shorter, stays inline.
  const std::size_t n = PageOutbox::kArgumentBytes;
  // Every class of byte that a literal would have to escape, and text that looks like a name.
  const std::string tricky =
      "\"q\" \\ \n\r\t \x01\x1f \u2028\u2029 \u043a\u0438\u0440 \U0001F600 </script> t0 ";
  // Repeating the tricky text until it reaches n bytes makes both the answer and the payload
  // longer than the bound.
  std::string value;
  while (value.size() < n) value += tricky;
  // The answer is itself JSON text, a string literal, as every answer's text is.
  const std::string answer = json(value).dump();
  const std::string payload = json{{"id", "t"}, {"chunk", value}}.dump();
  // The trailing 0xff makes the text ill-formed; it stays inline and arrives with U+FFFD in its
  // place, as the expected array shows.
  const std::string ill_formed = std::string(n, 'y') + "\xff";
  // A NUL byte keeps an otherwise long error text inline.
  const std::string with_nul = std::string(n, 'z') + '\0';
  // The listener's three numbers come back as the event item's fourth field, [7,1,11].
  const PageOutbox::Listener listener[] = {{7, 1, 11}};
  outbox.answer(7, 1, answer);
  outbox.event("pty:data", payload, listener);
  outbox.answer(7, 2, std::string("\"short\""));
  outbox.answer(7, 3, ill_formed);
  // std::unexpected makes an error answer, which the item marks with 0 in its fourth field where a
  // success has 1.
  outbox.answer(7, 4, std::unexpected(with_nul));
  outbox.answer(7, 5, std::string(n - 1, 'w'));
  // take hands over everything queued and leaves the outbox empty.
  const auto batch = outbox.take();
  // Texts are numbered in queue order: the answer is t0 and the payload t1.
  EXPECT_EQ(batch.texts, (std::vector<std::string>{answer, payload}))
      << "only long, well-formed texts without NUL go beside the script";
  EXPECT_EQ(delivered(batch),
            json::array({json{0, 7, 1, 1, answer}, json{1, "pty:data", payload, {7, 1, 11}},
                         json{0, 7, 2, 1, "\"short\""}, json{0, 7, 3, 1, std::string(n, 'y') + "\ufffd"},
                         json{0, 7, 4, 0, with_nul}, json{0, 7, 5, 1, std::string(n - 1, 'w')}}));
  // A new batch starts its numbering again, so this long answer is its only text.
  outbox.answer(7, 6, answer);
  EXPECT_EQ(outbox.take().texts.size(), 1u) << "each batch numbers its texts afresh";
}

TEST(PageOutbox, TheLongestTextsGoAheadInWholeParts) {
  PageOutbox outbox([] {});
  // The longest texts send leading parts of at most this many bytes ahead of the batch's script.
  const std::size_t part = PageOutbox::kPartBytes;
  // Characters of one to four bytes, so that the cuts fall inside them.
  std::string value;
  while (value.size() < 5 * part / 2) value += "a\u0436\u65e5\U0001F600";
  const std::string answer = json(value).dump();
  const std::string payload = json{{"id", "t"}, {"chunk", value}}.dump();
  // 2 * part - 2 letters plus the two quotes of the dump make exactly twice the part's size, which
  // is not split.
  const std::string at_the_bound = json(std::string(2 * part - 2, 'b')).dump();
  const PageOutbox::Listener listener[] = {{7, 1, 11}};
  outbox.answer(7, 1, answer);
  outbox.answer(7, 2, at_the_bound);
  outbox.event("pty:data", payload, listener);
  const auto batch = outbox.take();
  // Only the answer and the payload exceed twice the part size, two parts each.
  EXPECT_EQ(batch.parts.size(), 4u) << "two leading parts for each text over twice the part's size";
  // A cut moved back to a character boundary can make a part shorter, never longer.
  for (const auto& p : batch.parts) EXPECT_LE(p.texts.at(0).size(), part);
  // Text 1 is the bound case, whole and without a leading part.
  EXPECT_EQ(batch.texts.at(1), at_the_bound);
  EXPECT_EQ(delivered(batch), json::array({json{0, 7, 1, 1, answer}, json{0, 7, 2, 1, at_the_bound},
                                           json{1, "pty:data", payload, {7, 1, 11}}}));
  outbox.answer(7, 3, answer);
  const auto next = outbox.take();
  // The new answer gets a different key, so its keep script differs from the previous batch's.
  EXPECT_NE(next.parts.at(0).script, batch.parts.at(0).script) << "each long text has a key of its own";
  EXPECT_EQ(delivered(next), json::array({json{0, 7, 3, 1, answer}}));
}

TEST(PageOutbox, OneScriptPerBatchInOrder) {
  // Counts calls of the callback given to the outbox; it fires for the first item put into an
  // empty outbox.
  int scheduled = 0;
  PageOutbox outbox([&] { ++scheduled; });
  // An empty outbox yields an empty script.
  EXPECT_EQ(outbox.take().script, "");
  // Both listeners are flattened into one array of six numbers in the event item.
  const PageOutbox::Listener listeners[] = {{7, 1, 11}, {7, 2, 12}};
  outbox.answer(7, 1, std::string("{\"a\":[1,2]}"));
  outbox.event("pty:data", "{\"id\":\"t\",\"chunk\":\"\\u001b[0m\"}", listeners);
  // An event without listeners is dropped: the expected array has no item for it.
  outbox.event("nobody:listens", "{}", {});
  outbox.answer(7, 2, std::unexpected(std::string("read: No such file or directory (os error 2)")));
  outbox.answer(7, 3, std::string("\"bad \xff byte\""));
  // Five items queued after one schedule: only the first asked for a delivery.
  EXPECT_EQ(scheduled, 1);
  EXPECT_EQ(delivered(outbox.take().script), json::parse(R"x([[0,7,1,1,"{\"a\":[1,2]}"],
                            [1,"pty:data","{\"id\":\"t\",\"chunk\":\"\\u001b[0m\"}",[7,1,11,7,2,12]],
                            [0,7,2,0,"read: No such file or directory (os error 2)"],
                            [0,7,3,1,"\"bad \ufffd byte\""]])x"));
  // The previous take emptied the outbox.
  EXPECT_EQ(outbox.take().script, "");
  outbox.answer(7, 4, std::string("null"));
  // After a take the outbox is empty again, so the next item schedules once more.
  EXPECT_EQ(scheduled, 2) << "the next item starts a new batch";
}

TEST(PageOutbox, ReceiptsOfTrackedEventsGoWithTheirBatch) {
  PageOutbox outbox([] {});
  std::vector<std::string> taken;
  // Each receipt appends its name to taken when run; taken is captured by reference and outlives
  // every call.
  const auto receipt = [&](std::string name) { return [&taken, name] { taken.push_back(name); }; };
  const PageOutbox::Listener listener[] = {{7, 1, 11}};
  outbox.event("pty:data", "{}", listener, receipt("first"));
  // With no listener the event is dropped and its receipt runs at once.
  outbox.event("pty:data", "{}", {}, receipt("unheard"));
  EXPECT_EQ(taken, std::vector<std::string>{"unheard"}) << "nobody will ever take an event without listeners";
  // An event may have no receipt; it is delivered but adds nothing to batch.taken.
  outbox.event("pty:exit", "{}", listener);
  outbox.event("pty:data", "{}", listener, receipt("second"));
  auto batch = outbox.take();
  // The two listened events and pty:exit; the unheard one is absent.
  EXPECT_EQ(delivered(batch.script).size(), 3u);
  ASSERT_EQ(batch.taken.size(), 2u);
  EXPECT_EQ(taken.size(), 1u) << "the batch is not taken before the page has run it";
  // The caller runs the receipts, after the page has run the script, in queue order.
  for (auto& t : batch.taken) t();
  EXPECT_EQ(taken, (std::vector<std::string>{"unheard", "first", "second"}));
  // Receipts leave with their batch, so the next take has none.
  EXPECT_TRUE(outbox.take().taken.empty());
}

TEST(PageOutbox, AnAnswerTooLongForThePageBecomesAnError) {
  // The second argument caps an answer's size at 16 bytes.
  PageOutbox outbox([] {}, 16);
  // Quotes plus 14 characters make exactly 16 bytes, which is accepted.
  outbox.answer(7, 1, std::string("\"0123456789abcd\""));
  // One more character makes 17 bytes, and the answer becomes the error whose text gives both
  // sizes.
  outbox.answer(7, 2, std::string("\"0123456789abcde\""));
  EXPECT_EQ(delivered(outbox.take().script), json::parse(R"x([[0,7,1,1,"\"0123456789abcd\""],
                            [0,7,2,0,"answer too large for the page: 17 bytes, at most 16"]])x"));
}

// The bridge gets references to grants_, app_, outbox_ and listeners_, all declared before bridge_
// and so built before it; the vectors and fields after it are only touched by the lambdas when a
// call runs.
class BridgeRouting : public ::testing::Test {
 protected:
  // The outbox's schedule callback does nothing; call takes the batch itself.
  BridgeRouting() : outbox_([] {}), bridge_(grants_, facilities(), handler(), app_, outbox_, listeners_) {}

  // The first facility records dialog messages; the second opens an address, failing with an error
  // text for one that ends in "fail".
  Facilities facilities() {
    return {[this](const std::string& m) { messages_.push_back(m); },
            [this](const std::string& a) -> std::expected<void, std::string> {
              if (a.ends_with("fail")) return std::unexpected(std::string("failed to open " + a));
              opened_.push_back(a);
              return {};
            }};
  }
  // The handler claims fs_home alone, recording its arguments and window and resolving with a JSON
  // string; for other names it returns false, and fs_homes then gets the not-found answer in the
  // cases.
  InvokeHandler handler() {
    return [this](Invocation& invocation, AppHandle&) {
      if (invocation.name != "fs_home") return false;
      seen_ = std::get<json>(invocation.args);
      window_ = invocation.window;
      invocation.responder.resolve("\"/home/u\"");
      return true;
    };
  }
  // The page's answer to one call.
  json call(const std::string& cmd, const json& args) {
    // Every call uses document 5 and the next id, sent as JSON text as the page would send it.
    bridge_.receive(json{{"doc", 5}, {"id", ++id_}, {"cmd", cmd}, {"args", args}}.dump());
    auto items = delivered(outbox_.take().script);
    // Each call here answers before take, so exactly one item is expected.
    EXPECT_EQ(items.size(), 1u);
    return items.at(0);
  }

  context::CommandGrants grants_;
  testing::FakeApp app_;
  PageOutbox outbox_;
  EventListeners listeners_;
  Bridge bridge_;
  std::vector<std::string> messages_, opened_;
  json seen_;
  std::string window_;
  // Starts at 0, so the first call carries id 1 and id_ then equals the current call's id.
  std::uint64_t id_ = 0;
};

TEST_F(BridgeRouting, AnswersEveryNameByItsKind) {
  struct Case {
    const char* cmd;
    json args;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"fs_home", json::object(), true, "\"/home/u\""},
      {"fs_homes", json::object(), false, "Command fs_homes not found"},
      {"dialog.message", {{"message", "Привет"}}, true, "null"},
      {"dialog.message",
       {{"message", 5}},
       false,
       "invalid args `message` for command `dialog.message`: expected a string"},
      {"opener.open", {{"path", "https://example.com/x"}}, true, "null"},
      {"opener.open",
       {{"path", "https://example.com/fail"}},
       false,
       "failed to open https://example.com/fail"},
      {"opener.open", {{"path", "tel:+7"}}, false, "Not allowed to open url tel:+7"},
      {"event.emit", {{"event", "x"}}, false, "`event.emit` is not available in this build"},
      {"window.title", json::object(), false, "`window.title` is not available in this build"},
      {"shell.open", json::object(), false, "`shell.open` is not allowed"},
      {"event.", json::object(), false, "`event.` is not allowed"},
      {"event.unlisten",
       {{"event", "x"}},
       false,
       "invalid args `eventId` for command `event.unlisten`: expected a callback id"},
  };
  for (const auto& c : cases) {
    const json answer = call(c.cmd, c.args);
    // An answer is [0, document, id, 1 or 0 for success or error, text].
    EXPECT_EQ(answer, json({0, 5, id_, c.ok ? 1 : 0, c.text})) << c.cmd;
  }
  // The message with a number never reached the dialog facility.
  EXPECT_EQ(messages_, std::vector<std::string>{"Привет"});
  // The failing address returned before being recorded, and tel:+7 never reached the facility at
  // all, since it would otherwise have been recorded.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/x"});
  // The invocation came from the window named main.
  EXPECT_EQ(window_, "main");
}

TEST_F(BridgeRouting, ListenersGetEventsUntilUnlistenedOrANewDocument) {
  const json first =
      call("event.listen", {{"event", "pty:exit"}, {"target", {{"kind", "Any"}}}, {"handler", 3}});
  const json second = call("event.listen", {{"event", "pty:exit"}, {"handler", 4}});
  // A listen answer carries the event id as a decimal string in its text.
  const std::uint64_t first_id = std::stoull(first[4].get<std::string>());
  const std::uint64_t second_id = std::stoull(second[4].get<std::string>());
  EXPECT_NE(first_id, second_id);
  // The second listen had no target and still matches; matching lists listeners in the order they
  // were added.
  auto matching = listeners_.matching("pty:exit");
  ASSERT_EQ(matching.size(), 2u);
  EXPECT_EQ(matching[0].doc, 5u);
  EXPECT_EQ(matching[0].handler, 3u);

  // Unlisten removes only the listener whose event id it names.
  const json unlistened = call("event.unlisten", {{"event", "pty:exit"}, {"eventId", first_id}});
  EXPECT_EQ(unlistened, json({0, 5, id_, 1, "null"}));
  matching = listeners_.matching("pty:exit");
  ASSERT_EQ(matching.size(), 1u);
  EXPECT_EQ(matching[0].event_id, second_id);
  EXPECT_TRUE(listeners_.matching("pty:data").empty());
  // clear drops every listener, as a new document does.
  listeners_.clear();
  EXPECT_TRUE(listeners_.matching("pty:exit").empty());
}

TEST_F(BridgeRouting, MalformedMessagesGetNoAnswer) {
  // Each text lacks doc or id, has a negative id or a non-string command, or a doc of 2^32, too
  // large for 32 bits; none is answered.
  for (const char* text : {"", "[]", "not json", R"({"id":1,"cmd":"fs_home"})",
                           R"({"doc":1,"cmd":"fs_home"})", R"({"doc":1,"id":-1,"cmd":"fs_home"})",
                           R"({"doc":1,"id":2,"cmd":5})", R"({"doc":4294967296,"id":2,"cmd":"fs_home"})"})
    bridge_.receive(text);
  EXPECT_EQ(outbox_.take().script, "");
  // The smallest accepted message: doc, id and command, with no arguments.
  bridge_.receive(R"({"doc":1,"id":2,"cmd":"fs_home"})");
  EXPECT_EQ(delivered(outbox_.take().script), json::parse(R"([[0,1,2,1,"\"/home/u\""]])"));
  // The handler recorded the arguments it saw for the last message.
  EXPECT_EQ(seen_, json::object()) << "missing arguments are an empty object";
}

}  // namespace
}  // namespace velmora::host
