// The sealed session file, the machine identity behind its key, and the session built from a
// token reply.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "account.h"
#include "app.h"
#include "fakes/fake_machine_id.h"
#include "platform/files.h"
#include "platform/posix/scoped_env.h"
#include "platform/thread.h"
#include "support/test_app.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// A fixed session used both as input and as the expected value. Saved, sealed and read-back
// sessions are compared to it with ==, so every field set here must survive the round trip.
// expires_at equals 1'750'000'000 + 3600, the same value session_from_reply yields below for a
// reply without expires_in.
Session sample_session() {
    Session s;
    s.user_id = "user-1";
    s.email = "ada@example.com";
    s.name = "Ada";
    s.avatar = std::nullopt;
    s.access_token = "access-token-0123456789";
    s.refresh_token = "refresh-token-0123456789";
    s.expires_at = 1'750'003'600;
    return s;
}

// An unreadable or missing file gives "", so a comparison fails on content instead of throwing.
std::string read_all(const fs::path& path) { return read_file_bytes(path).value_or(""); }

// Creates the folders first, so a forged file can be written even after a previous case deleted
// the old one. Binary mode writes each byte unchanged, including the empty string.
void write_all(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own TestApp. file() is account.enc under the roaming folder, which every save
// and load in these tests uses.
class Vault : public ::testing::Test {
protected:
    fs::path file() const { return *t.app->dirs.roaming / "account.enc"; }
    testing::TestApp t;
};

// The saved file begins with the QVN1 magic and shows neither the token nor the email in clear. A
// second app that shares only the folders still opens it, because both apps use the same default
// fake machine id and so derive the same key.
TEST_F(Vault, ASavedSessionOpensAgainInTheNextRun) {
    set_session(t.app, sample_session());
    save_session(t.app);
    ASSERT_TRUE(fs::exists(file()));
    const std::string bytes = read_all(file());
    EXPECT_EQ(bytes.substr(0, 4), "QVN1");
    EXPECT_EQ(bytes.find("access-token"), std::string::npos);
    EXPECT_EQ(bytes.find("ada@example.com"), std::string::npos);

    testing::TestApp next; // a new run on the same machine, the same folders
    next.app->dirs = t.app->dirs;
    ASSERT_TRUE(load_session(next.app));
    EXPECT_EQ(copy_session(next.app), sample_session());
    EXPECT_EQ(signed_in_user_id(next.app), "user-1");
}

// Masking with 0777 keeps only the permission bits. Only the owner may read or write the file
// (0600) and enter the folder (0700).
TEST_F(Vault, TheFileIsPrivateToTheUser) {
    set_session(t.app, sample_session());
    save_session(t.app);
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(Vault, ThePlaintextIsTheSessionInItsKeyOrder) {
    // The file's text stays as every earlier version wrote it: keys in this order, texts escaped
    // by the JSON library, bytes that are not UTF-8 replaced.
    Session escaped;
    escaped.user_id = "u\"1\\";
    escaped.avatar = "https://pictures.example/a?b=1&c=<2>";
    escaped.access_token = std::string("a\nb\t\x01\0c", 7);
    escaped.refresh_token = "r\u00e9\u2603/";
    escaped.expires_at = -5;
    Session bad_bytes = sample_session();
    // 0xFF is not UTF-8, so the writer emits U+FFFD. That is why the read-back is `replaced`, not
    // bad_bytes. The int64 maximum is written in full as 9223372036854775807.
    bad_bytes.name = "A\xff";
    bad_bytes.expires_at = std::numeric_limits<std::int64_t>::max();
    Session replaced = bad_bytes;
    replaced.name = "A\ufffd";
    struct Case {
        const char* what;
        Session session;
        std::string text;
        Session read_back;
    } cases[] = {
        {"the sample", sample_session(),
         R"({"userId":"user-1","email":"ada@example.com","name":"Ada","avatar":null,)"
         R"("accessToken":"access-token-0123456789","refreshToken":"refresh-token-0123456789","expiresAt":1750003600})",
         sample_session()},
        {"texts that are escaped", escaped,
         R"({"userId":"u\"1\\","email":"","name":null,"avatar":"https://pictures.example/a?b=1&c=<2>",)"
         R"("accessToken":"a\nb\t\u0001\u0000c","refreshToken":")"
         "r\u00e9\u2603/"
         R"(","expiresAt":-5})",
         escaped},
        {"bytes that are not UTF-8", bad_bytes,
         R"({"userId":"user-1","email":"ada@example.com","name":")"
         "A\ufffd"
         R"(","avatar":null,"accessToken":"access-token-0123456789","refreshToken":"refresh-token-0123456789",)"
         R"("expiresAt":9223372036854775807})",
         replaced},
    };
    // The text must match byte for byte, and reading it back must give read_back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SecureBuffer text = session_json(c.session);
        EXPECT_EQ(text.view(), c.text);
        EXPECT_EQ(read_session_json(text.view()), c.read_back);
    }

    Session s = sample_session();
    // The sealed record is the 4-byte magic, 12 more bytes, a body of exactly the plaintext's
    // length, and 16 trailing bytes. Sealing therefore adds no padding.
    const auto sealed = seal_record(t.app, session_json(s).bytes());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 4u + 12u + session_json(s).size() + 16u);
    const auto opened = unseal_record(t.app, sealed->bytes());
    ASSERT_TRUE(opened);
    EXPECT_EQ(read_session_json(opened->view()), s);
}

// Every case writes its bytes over the file, and a fresh app then loads it. The load fails, no
// session is set, and the file is deleted rather than left for the next run. Byte 20 lies past the
// 16-byte header, in the body. The last byte lies in the trailing 16.
TEST_F(Vault, FilesThatDoNotOpenAreDeletedAndNobodyIsSignedIn) {
    set_session(t.app, sample_session());
    save_session(t.app);
    const std::string good = read_all(file());

    std::string flipped = good;
    flipped[20] = static_cast<char>(flipped[20] ^ 0x01);
    std::string flipped_tag = good;
    flipped_tag.back() = static_cast<char>(flipped_tag.back() ^ 0x80);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a flipped ciphertext byte", flipped},
        {"a flipped tag byte", flipped_tag},
        {"16 bytes starting with QVN1", std::string("QVN1") + std::string(12, '\x07')},
        {"shorter than 16 bytes", "QVN1abc"},
        {"another magic", "QVN2" + good.substr(4)},
        {"empty", ""},
    };
    // Each iteration rewrites the file because the previous case's load deleted it.
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write_all(file(), bytes);
        testing::TestApp next;
        next.app->dirs = t.app->dirs;
        EXPECT_FALSE(load_session(next.app));
        EXPECT_FALSE(copy_session(next.app));
        EXPECT_FALSE(fs::exists(file()));
    }
}

// Thirty-two f's give a different machine identity, hence a different key. The record does not
// open and is removed.
TEST_F(Vault, AFileFromAnotherMachineIsDeleted) {
    set_session(t.app, sample_session());
    save_session(t.app);
    testing::TestApp other;
    other.app->dirs = t.app->dirs;
    other.app->machine_id = std::make_shared<fakes::FakeMachineId>("ffffffffffffffffffffffffffffffff");
    EXPECT_FALSE(load_session(other.app));
    EXPECT_FALSE(fs::exists(file()));
}

// These records are sealed with the app's own key, so they open. The load then fails while reading
// the session: expiresAt is missing, name is a number, or the text is not JSON. Each file is
// deleted too.
TEST_F(Vault, AValidFileThatIsNotASessionIsDeleted) {
    const std::string bad_json = R"({"userId":"u","email":"e","accessToken":"a","refreshToken":"r"})"; // no expiresAt
    const std::string wrong_type =
        R"({"userId":"u","email":"e","name":5,"accessToken":"a","refreshToken":"r","expiresAt":1})";
    for (const std::string& text : {bad_json, wrong_type, std::string("not json")}) {
        SecureBuffer plain(text);
        const auto sealed = seal_record(t.app, plain.bytes());
        ASSERT_TRUE(sealed);
        write_all(file(), std::string(sealed->view()));
        EXPECT_FALSE(load_session(t.app));
        EXPECT_FALSE(fs::exists(file()));
    }
}

// Without a file the load just fails. A missing name reads as empty, an empty email is accepted,
// and the unknown "extra" key is skipped.
TEST_F(Vault, AMissingFileIsLeftAloneAndExtraKeysAreIgnored) {
    EXPECT_FALSE(load_session(t.app));
    const std::string text = R"({"userId":"u","email":"","accessToken":"a","refreshToken":"r","expiresAt":7,"extra":[1]})";
    const auto session = read_session_json(text);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->email, "");
    EXPECT_FALSE(session->name);
    EXPECT_EQ(session->expires_at, 7);
}

// With the fake random source failing, the save writes nothing. The earlier file keeps its old
// bytes instead of being truncated or replaced with a partial record.
TEST_F(Vault, WithoutRandomBytesNothingIsWrittenAndTheOldFileStays) {
    set_session(t.app, sample_session());
    save_session(t.app);
    const std::string before = read_all(file());
    t.random->fail = true;
    Session changed = sample_session();
    changed.email = "new@example.com";
    set_session(t.app, changed);
    save_session(t.app);
    EXPECT_EQ(read_all(file()), before);
}

// end_session clears the in-memory session, the account snapshot and the notice, and removes the
// file.
TEST_F(Vault, SigningOutDeletesTheFileAndTheAccountDetails) {
    set_session(t.app, sample_session());
    save_session(t.app);
    account_state(t.app).snapshot.set(Snapshot{Profile{"ada@example.com", "Ada", std::nullopt}});
    account_state(t.app).notice.set("note");
    end_session(t.app);
    EXPECT_FALSE(copy_session(t.app));
    EXPECT_FALSE(account_state(t.app).snapshot.get());
    EXPECT_FALSE(account_state(t.app).notice.get());
    EXPECT_FALSE(fs::exists(file()));
}

// The default fake id gives a 32-byte key. With no id, or an id that is only whitespace, the
// identity becomes "fallback:" + COMPUTERNAME + ":" + USERNAME. That different identity gives a
// different key.
TEST_F(Vault, TheKeyComesFromTheMachineIdentity) {
    EXPECT_EQ(machine_identity(t.app), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(local_key(t.app).size(), 32u);

    posix::ScopedEnv computer("COMPUTERNAME", "desk-7");
    posix::ScopedEnv user("USERNAME", "ada");
    testing::TestApp blank;
    blank.app->machine_id = std::make_shared<fakes::FakeMachineId>(std::nullopt);
    EXPECT_EQ(machine_identity(blank.app), "fallback:desk-7:ada");

    testing::TestApp empty_id;
    empty_id.app->machine_id = std::make_shared<fakes::FakeMachineId>("  \n");
    EXPECT_EQ(machine_identity(empty_id.app), "fallback:desk-7:ada");
    EXPECT_NE(local_key(empty_id.app).view(), local_key(t.app).view());
}

// With USERNAME and USER both unset, the user part is empty and the identity keeps its trailing
// colon.
TEST_F(Vault, WithoutAUserNameTheIdentityEndsWithAColon) {
    posix::ScopedEnv computer("COMPUTERNAME", "desk-7");
    posix::ScopedEnv user("USERNAME", "x");
    posix::ScopedEnv other("USER", "y");
    ::unsetenv("USERNAME");
    ::unsetenv("USER");
    testing::TestApp blank;
    blank.app->machine_id = std::make_shared<fakes::FakeMachineId>(std::nullopt);
    EXPECT_EQ(machine_identity(blank.app), "fallback:desk-7:");
}

// The tokens always come from the reply. Any field the reply lacks is taken from the previous
// session. expires_at is now plus expires_in, or plus 3600 without it: 1'750'000'000 + 3600 =
// 1'750'003'600.
TEST(SessionFromReply, FillsFromTheReplyThenThePreviousSession) {
    Session previous = sample_session();
    previous.avatar = "https://old/pic.png";
    const std::uint64_t now = 1'750'000'000;

    // Dereferences without a check, so it is only used on replies that read_token_reply accepts.
    auto reply_of = [](const nlohmann::json& j) { return *read_token_reply(j); };
    // No user, no expires_in: everything but the tokens stays, the token lives an hour.
    Session bare = session_from_reply(reply_of({{"access_token", "a2"}, {"refresh_token", "r2"}}), &previous, now);
    EXPECT_EQ(bare.user_id, "user-1");
    EXPECT_EQ(bare.email, "ada@example.com");
    EXPECT_EQ(bare.name, "Ada");
    EXPECT_EQ(bare.avatar, "https://old/pic.png");
    EXPECT_EQ(bare.access_token, "a2");
    EXPECT_EQ(bare.refresh_token, "r2");
    EXPECT_EQ(bare.expires_at, static_cast<std::int64_t>(now + 3600));

    // A number under full_name does not count; name does. picture stands in for avatar_url.
    Session meta = session_from_reply(
        reply_of({{"access_token", "a"},
                  {"refresh_token", "r"},
                  {"expires_in", 120},
                  {"user", {{"id", "u9"}, {"email", nullptr}, {"user_metadata", {{"full_name", 5}, {"name", "Bo"}, {"picture", "p"}}}}}}),
        &previous, now);
    // The reply's id replaces user-1. expires_in 120 gives 1'750'000'120.
    EXPECT_EQ(meta.user_id, "u9");
    EXPECT_EQ(meta.email, "ada@example.com"); // null email counts as absent
    EXPECT_EQ(meta.name, "Bo");
    EXPECT_EQ(meta.avatar, "p");
    EXPECT_EQ(meta.expires_at, static_cast<std::int64_t>(now + 120));

    // A sign-in has no previous session.
    Session fresh = session_from_reply(
        reply_of({{"access_token", "a"}, {"refresh_token", "r"}, {"user", {{"id", "u"}, {"user_metadata", 3}}}}), nullptr, now);
    // With no previous session, user_metadata of 3 yields nothing. The email is empty, and name
    // and avatar stay absent.
    EXPECT_EQ(fresh.email, "");
    EXPECT_FALSE(fresh.name);
    EXPECT_FALSE(fresh.avatar);
}

// Both tokens must be strings, and expires_in must be a number when present ("60" is refused). A
// user object without an id is refused, and so is a root that is not an object. Unknown keys such
// as token_type are allowed.
TEST(TokenReply, RequiredKeysAndTypes) {
    EXPECT_FALSE(read_token_reply(nlohmann::json{{"access_token", "a"}}));
    EXPECT_FALSE(read_token_reply(nlohmann::json{{"access_token", "a"}, {"refresh_token", 1}}));
    EXPECT_FALSE(read_token_reply(nlohmann::json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", "60"}}));
    EXPECT_FALSE(read_token_reply(nlohmann::json{{"access_token", "a"}, {"refresh_token", "r"}, {"user", {{"email", "e"}}}}));
    EXPECT_FALSE(read_token_reply(nlohmann::json::array()));
    EXPECT_TRUE(read_token_reply(nlohmann::json{{"access_token", "a"}, {"refresh_token", "r"}, {"token_type", "bearer"}}));
}

// Every sign-in and refresh reads a reply whoever answers may nest as deep as they like; it is
// read on a worker's stack, the nesting ignored and the metadata's texts still found beside it.
TEST(TokenReply, DeeplyNestedRepliesAreReadOnAWorkersStack) {
    // depth opening brackets followed by as many closing ones, e.g. nested(2) is "[[]]". A depth
    // of 8,000 gives 16,000 bytes.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string tokens = R"({"access_token":"a","refresh_token":"r",)";
    const std::string user = tokens + R"("user":{"id":"u","user_metadata":)";
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> user_name;
        std::optional<std::string> avatar;
    };
    // The deep value sits under user_metadata, under an ignored key, or beside real metadata. Only
    // the last case must still yield the name "Ada" and the avatar "p".
    const std::vector<Case> cases = {
        {"16 KB nested 8,000 deep under user_metadata", user + nested(8'000) + "}}", std::nullopt, std::nullopt},
        {"nested 100,000 deep under an ignored key", tokens + R"("extra":)" + nested(100'000) + "}", std::nullopt,
         std::nullopt},
        {"nested 100,000 deep under user_metadata", user + nested(100'000) + "}}", std::nullopt, std::nullopt},
        {"nested 100,000 deep inside user_metadata",
         user + R"({"full_name":"Ada","deep":)" + nested(100'000) + R"(,"picture":"p"}}})", "Ada", "p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        std::optional<TokenReply> reply;
        // The parse runs on a thread with the worker stack size. A mutable copy is passed because
        // take_token_reply takes the body as a non-const lvalue. ASSERT_TRUE requires the thread's
        // run to report success.
        ASSERT_TRUE(run_on_thread_and_wait([&] { reply = take_token_reply(body); }, kWorkerStackSize));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->access_token, "a");
        EXPECT_EQ(reply->refresh_token, "r");
        // With no previous session and now at 0, name and avatar can only come from the reply's
        // metadata.
        const Session session = session_from_reply(*reply, nullptr, 0);
        EXPECT_EQ(session.name, c.user_name);
        EXPECT_EQ(session.avatar, c.avatar);
    }
}

} // namespace
} // namespace qvn
