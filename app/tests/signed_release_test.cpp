// Signed releases through the whole startup sequence against nginx (run() as `tavlo install`
// runs it, and verify_folder): with a release key, only a manifest signed by it and not older
// than the folder's release record is used; a refused one writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/run.h"
#include "app/verify.h"
#include "tests/support/gzip_text.h"
#include "core/platform/platform.h"
#include "app/tests/run_fixture.h"
#include "core/sign/signature.h"
#include "core/sign/signing.h"
#include "core/state/release_record.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

const KeyPair& key() {
  static const KeyPair pair = make_key_pair().value();
  return pair;
}

const std::string BAD_SIGNATURE =
    "Chữ ký của manifest không đúng: manifest không phải do nhà phát hành ký, hoặc đã bị sửa đổi.";

class SignedReleaseTest : public testing::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    if (IsSkipped()) return;
    config.release_key = key().public_pem;
  }
  // Serves m as the manifest with its signature by signer (below the folder prefix, "" or
  // ending in "/").
  void serve_signed(const Manifest& m, const std::string& signer = key().private_pem, const std::string& prefix = "") {
    const std::string gz = testing::gzip(testing::manifest_json(m));
    serve(prefix + MANIFEST_FILE, gz);
    serve(prefix + MANIFEST_FILE + SIGNATURE_SUFFIX, sign_document(signer, gz).value());
  }
  // Every file below the install folder with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    if (!fs::exists(install())) return files;
    for (const auto& e : fs::recursive_directory_iterator(install())) {
      if (e.path().filename() == LOCK_FILE_NAME) continue;  // the one-writer lock, not content
      files[fs::relative(e.path(), install()).generic_string()] =
          e.is_regular_file() ? platform::read_file(e.path().string()).value() : "<folder>";
    }
    return files;
  }
  std::optional<std::string> recorded() const {
    return load_release_record(platform::join(install(), RELEASE_RECORD_FILE_NAME)).value();
  }
};

TEST_F(SignedReleaseTest, SignedRoundTripInstallsAndRecordsTheRelease) {
  auto files = game();
  Manifest m = publish(files);
  serve_signed(m);
  EXPECT_EQ(install_as_tool(nginx_base(), install(), 4), std::nullopt);
  expect_installed(files, install());
  EXPECT_EQ(recorded(), m.generated_at);

  // A later signed build updates the folder and moves the record on; verify accepts it.
  files["data/a.pak"] = testing::random_bytes(20000, 9);
  m = publish(files);
  m.generated_at = "2024-05-02T00:00:00Z";
  serve_signed(m);
  EXPECT_EQ(install_as_tool(nginx_base(), install(), 4), std::nullopt);
  expect_installed(files, install());
  EXPECT_EQ(recorded(), m.generated_at);
  auto checked = verify_folder(ui, nginx_base(), install(), {}, key().public_pem);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_TRUE(checked->all_in_place());
}

// Each refusal ends the start with its text and leaves the folder exactly as it was: empty
// on a first install, the earlier build with its state and record on an update.
TEST_F(SignedReleaseTest, RefusedManifestsWriteNothing) {
  struct Case {
    const char* what;
    bool installed_before;                   // a signed build is in place first
    std::function<void(Manifest&)> publish;  // serves the manifest (and its signature) to refuse
    std::string text_prefix;                 // of the startup error
  };
  const Case cases[] = {
      {"one hash changed after signing", false,
       [&](Manifest& m) {
         serve_signed(m);
         m.files[1].hash = hash_bytes("the attacker's build");
         serve(MANIFEST_FILE, testing::gzip(testing::manifest_json(m)));
       },
       BAD_SIGNATURE},
      {"a new launch target signed by another key", true,
       [&](Manifest& m) {
         m.launch_target = "data/b.pak";
         m.generated_at = "2099-01-01T00:00:00Z";
         serve_signed(m, make_key_pair().value().private_pem);
       },
       BAD_SIGNATURE},
      {"no signature", false,
       [&](Manifest& m) {
         serve(MANIFEST_FILE, testing::gzip(testing::manifest_json(m)));
         fs::remove(fs::path(servers().content_dir) / object(std::string(MANIFEST_FILE) + SIGNATURE_SUFFIX));
       },
       "Không tải được chữ ký của manifest: HTTP 404 for "},
      {"an older signed manifest", true,
       [&](Manifest& m) {
         m.generated_at = "2024-04-30T23:59:59Z";
         serve_signed(m);
       },
       "Manifest cũ hơn bản đã cài đặt (2024-04-30T23:59:59Z trước 2024-05-01T00:00:00Z#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::remove_tree(install()));
    Manifest m = publish(game());
    if (c.installed_before) {
      serve_signed(m);
      ASSERT_EQ(install_as_tool(nginx_base(), install(), 4), std::nullopt);
    }
    const auto before = snapshot();
    c.publish(m);
    auto error = install_as_tool(nginx_base(), install(), 4);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind(c.text_prefix, 0), 0u) << *error;
    auto checked = verify_folder(ui, nginx_base(), install(), {}, key().public_pem);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, *error);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(ui.windows.empty());
  }
}

// A manifest counts only with the signature from the base that served it: a mirror whose
// new manifest has no signature yet is passed over, as one without the manifest would be,
// rather than checked against another base's signature of another build.
TEST_F(SignedReleaseTest, ManifestAndSignatureComeFromOneBase) {
  Manifest served = publish(game());
  serve_signed(served);
  const std::string good = nginx_base();
  const std::string lagging = nginx_base() + "/lagging";
  Manifest newer = served;
  newer.generated_at = "2099-01-01T00:00:00Z";
  serve("lagging/" + std::string(MANIFEST_FILE), testing::gzip(testing::manifest_json(newer)));
  struct Case {
    std::vector<std::string> bases;
    std::string served_by;  // "" when no base serves both
  };
  const Case cases[] = {
      {{lagging, good}, good},
      {{good, lagging}, good},
      {{lagging}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bases.front());
    BaseList bases(c.bases);
    auto fetched = fetch_manifest(bases, key().public_pem);
    if (c.served_by.empty()) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().message.rfind("Không tải được chữ ký của manifest: HTTP 404 for " + lagging, 0), 0u)
          << fetched.error().message;
      continue;
    }
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->manifest.generated_at, served.generated_at);
    EXPECT_EQ(bases.base(), c.served_by);
    EXPECT_EQ(fetched->content_base, c.served_by + "/files");
  }
}

// A first base with a stale signature (a new manifest beside the old one's signature), or
// still on an older signed release than the folder has, is passed over for the next base
// that has the right pair; with no base left, the text names both and why.
TEST_F(SignedReleaseTest, StaleOrOlderFirstBaseIsPassedOver) {
  auto files = game();
  Manifest m = publish(files);
  serve_signed(m);
  ASSERT_EQ(install_as_tool(nginx_base(), install(), 4), std::nullopt);
  const std::string good = nginx_base();
  const std::string stale = nginx_base() + "/stale";
  Manifest newer = m;
  newer.generated_at = "2099-01-01T00:00:00Z";
  serve("stale/" + std::string(MANIFEST_FILE), testing::gzip(testing::manifest_json(newer)));
  serve("stale/" + std::string(MANIFEST_FILE) + SIGNATURE_SUFFIX,
        sign_document(key().private_pem, testing::gzip(testing::manifest_json(m))).value());
  const std::string older = nginx_base() + "/older";
  Manifest old_release = m;
  old_release.generated_at = "2024-04-30T23:59:59Z";
  serve_signed(old_release, key().private_pem, "older/");
  for (const std::string& first : {stale, older}) {
    SCOPED_TRACE(first);
    BaseList bases({first, good});
    auto fetched = fetch_manifest(bases, key().public_pem, install());
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(bases.base(), good);
    EXPECT_EQ(fetched->manifest.generated_at, m.generated_at);
    EXPECT_EQ(install_as_tool(first + " " + good, install(), 4), std::nullopt);
    expect_installed(files, install());
  }
  BaseList none({stale, older});
  auto refused = fetch_manifest(none, key().public_pem, install());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Không máy chủ nào có manifest dùng được:\n- " + stale + ": " + BAD_SIGNATURE +
                                         "\n- " + older +
                                         ": Manifest cũ hơn bản đã cài đặt (2024-04-30T23:59:59Z trước " +
                                         m.generated_at + "): không thể quay lại bản phát hành cũ.");
}

// A fault every base would meet (a release key that is no key, a release record that cannot
// be read) is no base's: the first base's refusal stands alone, and the next base, which has
// nothing, is never named.
TEST_F(SignedReleaseTest, FaultOfNoBaseEndsAtTheFirst) {
  serve_signed(publish(game()));
  const std::vector<std::string> list = {nginx_base(), nginx_base() + "/nothing-here"};
  BaseList with_bad_key(list);
  auto unusable = fetch_manifest(with_bad_key, "not a key");
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message, "Khoá phát hành không hợp lệ: not a public key in PEM form");

  const std::string record = platform::join(install(), RELEASE_RECORD_FILE_NAME);
  ASSERT_TRUE(platform::create_dirs(record));  // a folder where the record goes: unreadable
  BaseList with_folder(list);
  auto unreadable = fetch_manifest(with_folder, key().public_pem, install());
  ASSERT_FALSE(unreadable);
  const std::string head = "Không đọc được " + record + ": ";
  EXPECT_EQ(unreadable.error().message.substr(0, head.size()), head) << unreadable.error().message;
  EXPECT_EQ(unreadable.error().message.find("\n- "), std::string::npos) << unreadable.error().message;
}

// Without a release key nothing is asked for and nothing is recorded.
TEST_F(SignedReleaseTest, WithoutAKeyNothingChanges) {
  config.release_key.clear();
  auto files = game();
  publish(files);
  EXPECT_EQ(install_as_tool(nginx_base(), install(), 4), std::nullopt);
  expect_installed(files, install());
  EXPECT_FALSE(platform::file_info(platform::join(install(), RELEASE_RECORD_FILE_NAME)));
}

// A launcher descriptor that does not match its signature skips the self-update; the start
// goes on and installs the game.
TEST_F(SignedReleaseTest, ForgedLauncherDescriptorSkipsTheSelfUpdateOnly) {
  auto files = game();
  serve_signed(publish(files));
  const std::string build = "the attacker's build";
  serve("evil/CorvaneDownloader.exe", build);
  const std::string honest = R"({"version":"0.0.1","path":"x.exe","hash":"b3:00"})";
  serve("launcher.json.sig", sign_document(key().private_pem, honest).value());
  serve("launcher.json",
        R"({"version":"9.9.9","path":"evil/CorvaneDownloader.exe","hash":")" + hash_bytes(build).text() + "\"}");
  dir.write("CorvaneDownloader.exe", "this build");
  config.content_base = nginx_base();
  Settings settings;
  settings.save_directory = install();
  config.settings = settings;
  ui.on_tick = [](size_t, ProgressWindow& w) {
    if (w.model().phase != Phase::Downloading && w.model().phase != Phase::Verifying) w.close();
  };
  EXPECT_EQ(box_text(run(ui, config)), std::nullopt);
  EXPECT_EQ(dir.read("CorvaneDownloader.exe"), "this build");
  EXPECT_FALSE(platform::file_info(dir.file("CorvaneDownloader.exe.new")));
  EXPECT_TRUE(started.empty());
  expect_installed(files, install());
}

}  // namespace
}  // namespace tavlo
