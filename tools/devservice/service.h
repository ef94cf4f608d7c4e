// The stand-in event service's own behaviour: sign-in by one-time code, events, upload sessions,
// the signed batch upload with duplicate detection by SHA-256 within an event, stored uploads and
// clients' favourite picks. State that must survive a restart (users, session tokens as SHA-256
// digests, events, upload sessions, media, favourites) lives in {data}/state.json; uploaded bytes
// under {data}/uploads/{event id}/. Signed but not yet completed uploads live in memory only.
// A change reaches state.json within a quarter of a second (written by a thread of its own, so that
// a day's volume of uploads does not rewrite the whole state once each), and always before the
// service is destroyed. Thread-safe: one mutex guards everything.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace devservice {

using Json = nlohmann::json;

struct Answer {
  int status = 200;
  Json body;  // null: empty body
};

class Service {
 public:
  // Reads {data}/state.json when it exists. `self_base` ("http://127.0.0.1:{port}") prefixes the
  // upload addresses handed out. `print` receives the one line per one-time code.
  Service(std::filesystem::path data, std::string self_base,
          std::function<void(const std::string&)> print);
  // Writes what has not reached state.json yet.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Answers one request. `authorization` is the request's Authorization header ("" if none);
  // `body` its raw body; `content_type` its Content-Type.
  [[nodiscard]] Answer handle(const std::string& method, const std::string& path,
                              const std::string& authorization, const std::string& content_type,
                              const std::string& body);

  // Seeds the favourite picks of an event (the items of the favourites reply).
  void seed_favorites(const std::string& event_id, Json items);

  // The last one-time code sent to `identifier`, or "".
  [[nodiscard]] std::string pending_code(const std::string& identifier);

 private:
  struct Pending {
    std::string event_id;
    std::string session_id;
    Json file;
    bool put = false;
    std::string stored;
  };

  Answer otp_request(const Json& body);
  Answer otp_verify(const Json& body);
  Answer list_events(const std::string& user);
  Answer create_event(const std::string& user, const Json& body);
  Answer create_session(const std::string& user, const std::string& event_id, const Json& body);
  Answer sign_batch(const std::string& user, const std::string& event_id, const Json& body);
  Answer put_upload(const std::string& upload_id, const std::string& content_type,
                    const std::string& bytes);
  Answer complete_batch(const std::string& user, const std::string& event_id, const Json& body);
  Answer favorites(const std::string& user, const std::string& event_id);

  // The identifier of the signed-in user, or "" when the bearer token is missing or unknown.
  std::string user_of(const std::string& authorization);
  Json* owned_event(const std::string& user, const std::string& event_id);
  const Json* session_of(const std::string& user, const std::string& event_id, const Json& body);
  std::string new_id(const std::string& prefix);
  // Marks the state changed (called with `mutex_` held); the saver writes it soon.
  void save();
  void run_saver();

  std::filesystem::path data_;
  std::string self_base_;
  std::function<void(const std::string&)> print_;
  std::mutex mutex_;
  Json state_;
  std::map<std::string, std::string> codes_;  // identifier -> one-time code
  std::map<std::string, Pending> pending_;    // upload id -> signed upload
  // event id -> SHA-256 -> media id of what the event holds: a day's volume of uploads is
  // checked for duplicates without going through every stored photo each time.
  std::map<std::string, std::map<std::string, std::string>> media_by_sha_;
  bool unsaved_ = false;
  bool closing_ = false;
  std::condition_variable changed_;
  std::thread saver_;  // last: started once everything above exists
};

}  // namespace devservice
