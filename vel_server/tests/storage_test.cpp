// The media storage of the cloud on object storage: reads and writes on the
// internal endpoint, addresses signed for the public one, uploads bound to
// their content type, addresses that expire; against s3rver when installed.
#include "vel_server/storage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "vel_core/datetime.h"
#include "vel_core/httpclient/client.h"
#include "vel_server/config/settings.h"
#include "vel_server/tests/s3rver_fixture.h"

namespace vel::server::storage {
namespace {

using namespace std::chrono_literals;
namespace hc = core::httpclient;

// Returns the value as it stands in the address, still percent-encoded, or an empty string when
// the parameter is absent. Without a '?' the search position wraps to 0 and the whole text is
// taken as the query.
std::string query_value(const std::string& url, const std::string& name) {
  const std::string key = name + "=";
  const std::string query = url.substr(url.find('?') + 1);
  for (std::size_t start = 0; start < query.size();) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    // The name is compared only at the start of a parameter, so a longer name that ends the same
    // way is not mistaken for it.
    if (query.compare(start, key.size(), key) == 0) return query.substr(start + key.size(), end - start - key.size());
    // After the last parameter, start lies one past the size and the loop ends.
    start = end + 1;
  }
  return {};
}

// The optional has three meanings: no value leaves the public endpoint to be read from the
// environment at the first signature, an empty string means there is none and addresses use the
// internal one, and other text is the endpoint itself.
ConfigMinio config(const std::string& internal, std::optional<std::string> public_endpoint) {
  ConfigMinio c;
  c.s3.client = {
      .endpoint = internal, .access_key = testing::S3rver::kAccessKey, .secret_key = testing::S3rver::kSecretKey};
  c.s3.bucket = "brunvalden";
  c.public_endpoint = std::move(public_endpoint);
  return c;
}

TEST(MinioMediaStorage, BothAddressesNameThePublicEndpointOnlyWhenItIsSet) {
  struct Case {
    const char* name;
    std::optional<std::string> public_endpoint;
    const char* prefix;
  } cases[] = {
      {"no public endpoint", "", "http://minio:9000/brunvalden/"},
      {"public endpoint", "https://media.example.com", "https://media.example.com/brunvalden/"},
  };
  ::unsetenv("VEL_S3_PUBLIC_ENDPOINT");
  for (const auto& c : cases) {
    MinioMediaStorage st(config("http://minio:9000", c.public_endpoint));
    // The backslash and the "./" must disappear: this name and the clean one used for the upload
    // have to give the same object path.
    const std::string download = st.url("ordenes\\fotos/./a.jpg");
    const std::string upload = st.url_subida("ordenes/fotos/a.jpg", std::nullopt, "image/jpeg");
    EXPECT_EQ(download.rfind(std::string(c.prefix) + "ordenes/fotos/a.jpg?", 0), 0u) << c.name << ": " << download;
    EXPECT_EQ(upload.rfind(std::string(c.prefix) + "ordenes/fotos/a.jpg?", 0), 0u) << c.name << ": " << upload;
    // No lifetime was passed, so the default of one hour applies; the 60s given further down
    // replaces it.
    EXPECT_EQ(query_value(download, "X-Amz-Expires"), "3600") << c.name;
    EXPECT_EQ(query_value(upload, "X-Amz-Expires"), "3600") << c.name;
    // %3B is an encoded semicolon, so the signed headers are content-type and host. An upload
    // therefore has to send the type it was signed for.
    EXPECT_EQ(query_value(upload, "X-Amz-SignedHeaders"), "content-type%3Bhost") << c.name;
    EXPECT_EQ(query_value(st.url("a.jpg", {{"response-content-type", "image/jpeg"}}, 60s, "HEAD"), "X-Amz-Expires"),
              "60");
    // A name that climbs out of the bucket's root is refused before an address is made.
    EXPECT_THROW(st.url("../fuera.jpg"), core::storage::SuspiciousFileOperation);
  }
}

TEST(MinioMediaStorage, ThePublicEndpointComesFromTheEnvironmentAtTheFirstSignature) {
  // Built before the variable is set: the first check below can pass only if the constructor did
  // not settle the public endpoint.
  MinioMediaStorage st(config("http://minio:9000", std::nullopt));
  ::setenv("VEL_S3_PUBLIC_ENDPOINT", "https://publico.example.com", 1);
  EXPECT_EQ(st.url("a.jpg").rfind("https://publico.example.com/brunvalden/a.jpg?", 0), 0u);
  ::setenv("VEL_S3_PUBLIC_ENDPOINT", "https://otro.example.com", 1);
  // The upload address still names the first host although the variable has changed, so both kinds
  // of address share the value that was read once.
  EXPECT_EQ(st.url_subida("a.jpg").rfind("https://publico.example.com/", 0), 0u);  // read once
  ::unsetenv("VEL_S3_PUBLIC_ENDPOINT");

  // An endpoint without a scheme is accepted by the constructor and fails at the first signature.
  MinioMediaStorage bad(config("http://minio:9000", "publico-sin-esquema"));
  EXPECT_THROW(bad.url("a.jpg"), std::invalid_argument);
}

TEST(MinioMediaStorage, TheCloudSettingsSelectIt) {
  // Must come before default_storage(), which finds the class by the name in the settings.
  registrar();
  const core::Env env = {{"VEL_SECRET_KEY", "k"},
                         {"VEL_ALLOWED_HOSTS", "taller.example.com"},
                         {"VEL_S3_ENDPOINT", "http://minio:9000"},
                         {"VEL_S3_ACCESS_KEY", "AK"},
                         {"VEL_S3_SECRET_KEY", "SK"},
                         {"VEL_S3_PUBLIC_ENDPOINT", "https://media.example.com"}};
  core::ScopedSettings s(config::cargar_settings(config::kModuloCloud, env));
  auto st = core::storage::default_storage();
  // A borrowed pointer: st keeps the ownership and has to outlive it.
  auto* minio = dynamic_cast<MinioMediaStorage*>(st.get());
  ASSERT_NE(minio, nullptr);
  EXPECT_NE(dynamic_cast<core::storage::SigningStorage*>(st.get()), nullptr);
  // The environment above names no bucket, region, overwrite rule or lifetime, so these four are
  // defaults.
  EXPECT_EQ(minio->config().bucket, "brunvalden");
  EXPECT_EQ(minio->config().client.region, "us-east-1");
  EXPECT_FALSE(minio->config().file_overwrite);
  EXPECT_EQ(minio->config().querystring_expire, 3600s);
  // The client keeps the internal host, with its port and without the scheme, even though the
  // address signed next names the public one.
  EXPECT_EQ(minio->client().host(), "minio:9000");
  EXPECT_EQ(minio->url("a.jpg").rfind("https://media.example.com/brunvalden/a.jpg?", 0), 0u);
}

// Starts a server for each test, so objects stored by one test are not seen by the next. Skipping
// in SetUp also keeps the test body from running, which is why the bodies use server_ without
// checking for null.
class MinioS3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    server_ = testing::S3rver::start("brunvalden", why_not);
    if (!server_) GTEST_SKIP() << why_not;
  }

  std::unique_ptr<testing::S3rver> server_;
  // The ten-second limits turn a server that stops answering into a failed request instead of a
  // hung test.
  hc::Client http_{{.timeouts = hc::Timeouts::all(10s)}};
};

TEST_F(MinioS3rverTest, ReadsAndWritesGoToTheInternalEndpoint) {
  // The public endpoint cannot be reached: every operation but signing must use the internal one.
  MinioMediaStorage st(config(server_->endpoint(), "http://127.0.0.1:1"));
  const std::string name = st.save("ordenes/fotos/2026/03/foto.jpg", "JPEG-1");
  EXPECT_EQ(name, "ordenes/fotos/2026/03/foto.jpg");
  EXPECT_TRUE(st.exists(name));
  // "JPEG-1" is six bytes long.
  EXPECT_EQ(st.size(name), 6u);
  EXPECT_EQ(st.open(name), "JPEG-1");
  EXPECT_EQ(st.url(name).rfind("http://127.0.0.1:1/brunvalden/", 0), 0u);

  // An existing object is never overwritten.
  const std::string again = st.save("ordenes/fotos/2026/03/foto.jpg", "JPEG-2");
  // The second save gets a free name and returns it, so callers must store the returned name, not
  // the one they asked for.
  EXPECT_NE(again, name);
  EXPECT_EQ(st.open(name), "JPEG-1");
  EXPECT_EQ(st.open(again), "JPEG-2");

  st.remove(name);
  EXPECT_FALSE(st.exists(name));
  // A missing object is reported by an exception; an empty result would look like an empty file.
  EXPECT_THROW(st.open(name), core::storage::FileNotFound);
  EXPECT_THROW(st.size(name), core::storage::FileNotFound);
}

TEST_F(MinioS3rverTest, APresignedGetDownloadsTheBytesFromEitherEndpoint) {
  // Both hosts lead to the same server, but the text of the host differs, and the host is part of
  // what is signed.
  for (const std::optional<std::string>& public_endpoint :
       {std::optional<std::string>(""),
        std::optional<std::string>("http://localhost:" + std::to_string(server_->port()))}) {
    MinioMediaStorage st(config(server_->endpoint(), public_endpoint));
    // Both passes share one server, so the second save meets the first object and gets another
    // name. The address must be built from the returned name.
    const std::string name = st.save("marcas/logos/logo.png", "PNG", "image/png");
    const std::string url = st.url(name);
    EXPECT_EQ(url.rfind((public_endpoint->empty() ? server_->endpoint() : *public_endpoint) + "/brunvalden/", 0), 0u)
        << url;
    const auto response = http_.get(url);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body, "PNG");
    EXPECT_EQ(response.header("content-type"), "image/png");
  }
}

TEST_F(MinioS3rverTest, APresignedPutStoresTheUploadWithItsSignedContentType) {
  MinioMediaStorage st(config(server_->endpoint(), ""));
  // The address alone carries the permission: the plain HTTP client below has no keys.
  const std::string url = st.url_subida("ordenes/fotos/subida.jpg", std::nullopt, "image/jpeg");
  const auto put =
      http_.send({.method = "PUT", .url = url, .headers = {{"Content-Type", "image/jpeg"}}, .body = "JPG"});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(st.open("ordenes/fotos/subida.jpg"), "JPG");
  EXPECT_EQ(http_.get(st.url("ordenes/fotos/subida.jpg")).header("content-type"), "image/jpeg");

  // The content type is part of the signature: an upload with another
  // Content-Type does not match it (s3rver does not verify signatures, so
  // this is shown on the address: the header is signed and the signature
  // changes with its value).
  EXPECT_EQ(query_value(url, "X-Amz-SignedHeaders"), "content-type%3Bhost");
  {
    // The signature depends on the time. With the clock held still, the content type is the only
    // thing that differs in the first pair, and the second pair cannot differ because a second
    // went by.
    core::ScopedClockOverride clock(core::Instant::now());
    EXPECT_NE(query_value(st.url_subida("x.jpg", std::nullopt, "image/jpeg"), "X-Amz-Signature"),
              query_value(st.url_subida("x.jpg", std::nullopt, "image/png"), "X-Amz-Signature"));
    EXPECT_EQ(query_value(st.url_subida("x.jpg", std::nullopt, "image/jpeg"), "X-Amz-Signature"),
              query_value(st.url_subida("x.jpg", std::nullopt, "image/jpeg"), "X-Amz-Signature"));
  }
}

TEST_F(MinioS3rverTest, SignedAddressesExpire) {
  MinioMediaStorage st(config(server_->endpoint(), ""));
  // Saved before the clock is moved, so the 403 on the download below comes from the expiry and
  // not from a missing object.
  const std::string name = st.save("facturas/f.pdf", "%PDF", "application/pdf");
  std::string old_get, old_put;
  {
    // Signed 7200 seconds ago with a life of 3600, both addresses ran out an hour ago. The
    // override ends with the block, so the requests and the fresh address use the real time.
    core::ScopedClockOverride two_hours_ago(core::Instant::now().plus_seconds(-7200));
    old_get = st.url(name);
    old_put = st.url_subida("facturas/g.pdf", std::nullopt, "application/pdf");
  }
  EXPECT_EQ(http_.get(old_get).status, 403);
  EXPECT_EQ(http_.send({.method = "PUT", .url = old_put, .headers = {{"Content-Type", "application/pdf"}}, .body = "x"})
                .status,
            403);
  // The refused upload must leave nothing behind.
  EXPECT_FALSE(st.exists("facturas/g.pdf"));
  // The same object is still served through a fresh address, even one that lasts only five
  // seconds.
  EXPECT_EQ(http_.get(st.url(name, {}, 5s)).status, 200);
}

}  // namespace
}  // namespace vel::server::storage
