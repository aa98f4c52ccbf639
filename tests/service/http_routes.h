#pragma once

// The stand-in service's HTTP interface as the page uses it: accounts, chats, models, the streamed
// chat, pictures, uploads and voice. Plain logic without sockets: a request goes in, an answer
// (whole, or streamed as timed pieces) comes out. The routes are listed at the top of
// stand_in_service.cpp.

#include <utility>  // before Boost.Asio with g++ 12

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::stand_in {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct Answer {
  // The whole answer; for a streamed one its status and headers, and `pieces` hold the body.
  HttpResponse response;
  bool streamed = false;
  struct Piece {
    std::chrono::milliseconds delay;  // waited before the piece is sent
    std::string bytes;
  };
  std::vector<Piece> pieces;
  // Called once a streamed answer ends: all pieces sent, or the client went away.
  std::function<void(bool completed)> finished;
  // Reported with the request's "http" event.
  nlohmann::json note = nullptr;
};

struct Account {
  std::string user_id, username, email, password, tariff, token;
};

struct StoredMessage {
  std::string id, role, content;
  std::int64_t timestamp = 0;  // seconds since the Unix epoch
};

struct Chat {
  std::string id, owner, title;
  nlohmann::json updated_at;  // seconds or milliseconds: the service uses both
  std::vector<StoredMessage> messages;
  bool messages_as_object = false;  // the history's messages as an object keyed by id
  bool wrapped = true;              // the answer of a load carries the chat under "chat"
};

class HttpRoutes {
 public:
  HttpRoutes();

  Answer answer(const HttpRequest& request);

  // The account a runtime link token belongs to, or null.
  const Account* account_for_token(const std::string& token) const;

  // "items" (default) answers the chat list as {"items": [...]}; "array" as a bare array.
  void set_chats_form(std::string form) { chats_form_ = std::move(form); }

  static bool allowed_origin(const std::string& origin);

 private:
  Answer route(const HttpRequest& request, const std::string& path);
  Answer login(const nlohmann::json& body);
  Answer register_account(const nlohmann::json& body);
  Answer list_chats(const Account& account);
  Answer load_chat(const Account& account, const std::string& id);
  Answer delete_chat(const Account& account, const std::string& id);
  Answer stream_chat(const Account& account, const nlohmann::json& body);
  Answer generate_image(const nlohmann::json& body);
  Answer upload(const HttpRequest& request);
  Answer transcribe(const HttpRequest& request);
  Answer speak(const nlohmann::json& body);
  Chat* find_chat(const Account& account, const std::string& id);

  std::vector<Account> accounts_;
  std::vector<Chat> chats_;  // in the order they were made
  std::string chats_form_ = "items";
  int next_file_ = 1;
};

}  // namespace velmora::stand_in
