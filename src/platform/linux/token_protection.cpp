// The token sealed with AES-256-GCM under a key that the user's keyring (the Secret Service)
// keeps: the file alone, copied off the disk or out of a backup, gives nothing away.

#include "platform/token_protection.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/random.h"
#include "util/logging.h"

namespace velmora::platform {

namespace {

// The sealed form: mark, version, key id | nonce | the token encrypted | its tag. The first three
// are authenticated with it. The mark begins with a NUL byte, which no plain token holds.
constexpr std::string_view kMark{"\0VTK", 4};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyBytes = 32, kKeyIdBytes = 8, kNonceBytes = 12, kTagBytes = 16;
constexpr std::size_t kHeaderBytes = kMark.size() + 1 + kKeyIdBytes;

constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurpose = "runtime token key";

// Wiped when it goes.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using KeyId = std::array<unsigned char, kKeyIdBytes>;

// Tells a key that was replaced from a form that was altered; the digest tells nothing of the key.
KeyId key_id(const Key& key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(key.bytes.data(), key.bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the cipher failed";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::expected<std::string, std::string> seal(const Key& key, std::string_view token) {
  std::string out(kMark);
  out += static_cast<char>(kVersion);
  const KeyId id = key_id(key);
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  std::array<std::byte, kNonceBytes> nonce{};
  if (auto filled = fill_random(nonce); !filled) return std::unexpected(filled.error());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

  const std::size_t body = out.size();
  out.resize(body + token.size() + kTagBytes);
  const auto* header = reinterpret_cast<const unsigned char*>(out.data());
  const auto* plain = reinterpret_cast<const unsigned char*>(token.data());
  auto* sealed = reinterpret_cast<unsigned char*>(out.data() + body);
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0, final_length = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, header, static_cast<int>(kHeaderBytes)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed, &length, plain, static_cast<int>(token.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          sealed + token.size()) != 1)
    return std::unexpected(openssl_error());
  return out;
}

// None when the form does not authenticate under `key`.
std::optional<std::string> open_sealed(const Key& key, std::string_view stored) {
  const auto* header = reinterpret_cast<const unsigned char*>(stored.data());
  const auto* nonce = header + kHeaderBytes;
  const std::size_t sealed_size = stored.size() - kHeaderBytes - kNonceBytes - kTagBytes;
  const auto* sealed = nonce + kNonceBytes;
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(sealed + sealed_size, kTagBytes, tag.begin());

  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string token(sealed_size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(token.data());
  int length = 0, final_length = 0;
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, header, static_cast<int>(kHeaderBytes)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain, &length, sealed, static_cast<int>(sealed_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain + length, &final_length) == 1;
  ERR_clear_error();
  if (!opened) {
    OPENSSL_cleanse(token.data(), token.size());
    return std::nullopt;
  }
  return token;
}

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The key's item in the user's keyring, found by the application's schema and one attribute.
class KeyringItem {
 public:
  explicit KeyringItem(const TokenKeyring& keyring) : name_(keyring.application), label_(keyring.label) {
    schema_.name = name_.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {kPurposeAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  // The key kept there; null when the item is missing or holds no key of this form. The error
  // says why the keyring cannot be reached.
  std::expected<std::unique_ptr<Key>, std::string> lookup() const {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_nonpageable_sync(&schema_, nullptr, &error, kPurposeAttribute,
                                                            kPurpose, static_cast<const char*>(nullptr));
    if (error) return std::unexpected(take_message(error));
    if (!secret) {
      // A locked keyring that stays locked (its prompt was dismissed or cannot be shown) hides
      // the item from the lookup: that is no missing key, and no reason to make a new one.
      if (auto locked = keyring_locked(); !locked)
        return std::unexpected(std::move(locked.error()));
      else if (*locked)
        return std::unexpected(std::string("the keyring is locked"));
      return nullptr;
    }
    auto key = std::make_unique<Key>();
    bool valid = std::char_traits<char>::length(secret) == 2 * kKeyBytes;
    for (std::size_t i = 0; valid && i < kKeyBytes; ++i) {
      const int high = hex_value(secret[2 * i]), low = hex_value(secret[2 * i + 1]);
      valid = high >= 0 && low >= 0;
      key->bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    secret_password_free(secret);
    if (!valid) return nullptr;
    return key;
  }

  std::expected<void, std::string> store(const Key& key) const {
    std::array<char, 2 * kKeyBytes + 1> text{};
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
      text[2 * i] = kHex[key.bytes[i] >> 4];
      text[2 * i + 1] = kHex[key.bytes[i] & 15];
    }
    GError* error = nullptr;
    const bool stored =
        secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label_.c_str(), text.data(), nullptr,
                                   &error, kPurposeAttribute, kPurpose, static_cast<const char*>(nullptr));
    OPENSSL_cleanse(text.data(), text.size());
    if (error) return std::unexpected(take_message(error));
    if (!stored) return std::unexpected(std::string("the keyring refused the key"));
    return {};
  }

 private:
  // Whether the collection that keys are stored in is locked.
  static std::expected<bool, std::string> keyring_locked() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (error) return std::unexpected(take_message(error));
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    if (error) return std::unexpected(take_message(error));
    // None yet: the first key stored makes it.
    if (!collection) return false;
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    return locked;
  }

  static std::string take_message(GError* error) {
    std::string text = error->message ? error->message : "unknown error";
    g_error_free(error);
    return text;
  }

  std::string name_, label_;
  SecretSchema schema_{};
};

// The key for a new seal: the keyring's, or a new one stored there. The error says why the
// keyring cannot be reached or keep a key.
std::expected<std::unique_ptr<Key>, std::string> key_for_sealing(const KeyringItem& item) {
  auto found = item.lookup();
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(*found);
  auto key = std::make_unique<Key>();
  std::span<std::byte> bytes(reinterpret_cast<std::byte*>(key->bytes.data()), key->bytes.size());
  if (auto filled = fill_random(bytes); !filled) return std::unexpected(std::move(filled.error()));
  if (auto stored = item.store(*key); !stored) return std::unexpected(std::move(stored.error()));
  return key;
}

// Two saves at once would otherwise each make a key, and one file would hold a seal whose key the
// other replaced.
std::mutex& key_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::expected<std::string, std::string> protect_token(const TokenKeyring& keyring, std::string_view token) {
  const KeyringItem item(keyring);
  std::unique_ptr<Key> key;
  {
    const std::lock_guard lock(key_mutex());
    auto found = key_for_sealing(item);
    if (!found) {
      log::warn(log::kProgramTarget,
                "the user's keyring cannot keep the runtime token's key ({}): the token is stored as plain "
                "text that only the user can read",
                found.error());
      return std::string(token);
    }
    key = std::move(*found);
  }
  return seal(*key, token);
}

std::optional<std::string> unprotect_token(const TokenKeyring& keyring, std::string_view stored) {
  if (!stored.starts_with(kMark)) return std::string(stored);
  if (stored.size() < kHeaderBytes + kNonceBytes + kTagBytes ||
      static_cast<unsigned char>(stored[kMark.size()]) != kVersion) {
    log::warn(log::kProgramTarget, "the saved runtime token is in a form that cannot be read: sign in again");
    return std::nullopt;
  }
  auto found = KeyringItem(keyring).lookup();
  if (!found) {
    log::warn(log::kProgramTarget,
              "the user's keyring cannot be reached ({}): the saved runtime token stays sealed",
              found.error());
    return std::nullopt;
  }
  const auto* id = reinterpret_cast<const unsigned char*>(stored.data() + kMark.size() + 1);
  const std::unique_ptr<Key>& key = *found;
  if (!key || !std::equal(id, id + kKeyIdBytes, key_id(*key).begin())) {
    log::warn(log::kProgramTarget,
              "the key of the saved runtime token is no longer in the user's keyring: sign in again");
    return std::nullopt;
  }
  auto token = open_sealed(*key, stored);
  if (!token)
    log::warn(log::kProgramTarget, "the saved runtime token was altered and cannot be opened: sign in again");
  return token;
}

}  // namespace velmora::platform
