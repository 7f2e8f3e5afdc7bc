// AWS Signature Version 4 against the examples published in the S3 API
// reference, and the S3 client's requests and presigned addresses against a
// loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vel_core/datetime.h"
#include "vel_core/log.h"
#include "vel_core/s3/client.h"
#include "vel_core/s3/sigv4.h"
#include "vel_core/tests/http_fake_server.h"

namespace {

namespace s3 = vel::core::s3;
using vel::core::Instant;
using vel::core::ScopedClockOverride;
using vel::testing::FakeHttpServer;
using namespace std::chrono_literals;

// The credentials and time of the AWS examples: Fri, 24 May 2013 00:00:00 GMT.
const s3::Credentials kAws{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
const Instant kAwsTime = Instant::from_unix_micros(1369353600LL * 1'000'000);
const std::string kHost = "examplebucket.s3.amazonaws.com";

std::string header(const s3::Headers& headers, const std::string& name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

std::string query_value(const std::string& query, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t start = 0; start < query.size();) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    if (query.compare(start, key.size(), key) == 0) return query.substr(start + key.size(), end - start - key.size());
    start = end + 1;
  }
  return {};
}

TEST(SigV4, HeaderSigningMatchesThePublishedExamples) {
  struct Case {
    const char* name;
    s3::SigningRequest request;
    const char* signed_headers;
    const char* signature;
  } cases[] = {
      {"GET object with a range",
       {.method = "GET",
        .host = kHost,
        .canonical_uri = "/test.txt",
        .headers = {{"Range", "bytes=0-9"}},
        .payload_hash = s3::sha256_hex("")},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object with a storage class",
       {.method = "PUT",
        .host = kHost,
        .canonical_uri = "/" + s3::uri_encode("test$file.text", true),
        .headers = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        .payload_hash = s3::sha256_hex("Welcome to Amazon S3.")},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle (empty query value)",
       {.method = "GET",
        .host = kHost,
        .canonical_uri = "/",
        .query = {{"lifecycle", ""}},
        .payload_hash = s3::sha256_hex("")},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects (query sorted)",
       {.method = "GET",
        .host = kHost,
        .canonical_uri = "/",
        .query = {{"prefix", "J"}, {"max-keys", "2"}},
        .payload_hash = s3::sha256_hex("")},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    const auto added = s3::sign_headers(c.request, kAws, kAwsTime);
    EXPECT_EQ(header(added, "x-amz-date"), "20130524T000000Z") << c.name;
    EXPECT_EQ(header(added, "x-amz-content-sha256"), c.request.payload_hash) << c.name;
    EXPECT_EQ(header(added, "Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                          "SignedHeaders=") +
                  c.signed_headers + ", Signature=" + c.signature)
        << c.name;
  }
}

TEST(SigV4, PresignedGetMatchesThePublishedExample) {
  const s3::SigningRequest request{.method = "GET", .host = kHost, .canonical_uri = "/test.txt"};
  EXPECT_EQ(s3::presign_query(request, kAws, kAwsTime, 86400s),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, PresignedAddressesExpireWithinSevenDays) {
  const s3::SigningRequest request{.method = "GET", .host = kHost, .canonical_uri = "/test.txt"};
  EXPECT_THROW(s3::presign_query(request, kAws, kAwsTime, 0s), std::invalid_argument);
  EXPECT_THROW(s3::presign_query(request, kAws, kAwsTime, 604801s), std::invalid_argument);
  EXPECT_NO_THROW(s3::presign_query(request, kAws, kAwsTime, 604800s));
}

TEST(SigV4, EncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(s3::uri_encode("fotos/año 1+2=~._-.jpg", true), "fotos/a%C3%B1o%201%2B2%3D~._-.jpg");
  EXPECT_EQ(s3::uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(s3::canonical_query({{"b", "2"}, {"a", "x y"}, {"a", "1"}, {"c", ""}}), "a=1&a=x%20y&b=2&c=");
}

class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = fake_.server();
    s.Put(R"(/media/(.*))", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/media/fotos/a.jpg",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("JPEG", "image/jpeg"); });
    s.Get("/media/falta.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>no</Message></Error>",
                      "application/xml");
    });
    s.Delete("/media/fotos/a.jpg", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    base_ = fake_.start();
  }

  s3::Client client(std::string endpoint = {}) const {
    return s3::Client({.endpoint = endpoint.empty() ? base_ : endpoint, .access_key = "AK", .secret_key = "SECRETO"});
  }

  FakeHttpServer fake_;
  std::string base_;
};

TEST_F(S3ClientTest, RequestsArePathStyleAndSignedForTheHostSent) {
  ScopedClockOverride clock(kAwsTime);
  const auto c = client();
  c.put_object("media", "fotos/año 1.jpg", "bytes", "image/jpeg");
  EXPECT_EQ(c.get_object("media", "fotos/a.jpg"), "JPEG");
  EXPECT_EQ(c.head_object("media", "fotos/a.jpg")->size, 4u);
  c.delete_object("media", "fotos/a.jpg");

  const auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 4u);
  const auto& put = seen[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/media/fotos/año 1.jpg");  // decoded by the server; sent as %C3%B1o%201
  EXPECT_EQ(put.body, "bytes");
  EXPECT_EQ(put.header("Host"), c.host());
  EXPECT_EQ(put.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(put.header("x-amz-content-sha256"), s3::sha256_hex("bytes"));
  EXPECT_EQ(put.header("x-amz-date"), "20130524T000000Z");
  // The signature is the one of the request exactly as it was sent.
  const s3::SigningRequest expected{.method = "PUT",
                                    .host = c.host(),
                                    .canonical_uri = "/media/fotos/a%C3%B1o%201.jpg",
                                    .headers = {{"Content-Type", "image/jpeg"}},
                                    .payload_hash = s3::sha256_hex("bytes")};
  EXPECT_EQ(put.header("Authorization"),
            header(s3::sign_headers(expected, {"AK", "SECRETO", "us-east-1", "s3"}, kAwsTime), "Authorization"));
  EXPECT_EQ(seen[2].method, "HEAD");
  EXPECT_EQ(seen[3].method, "DELETE");
}

// ListObjectsV2 page by page: the query is part of the signature, keys are
// read XML-decoded, and a store that repeats its token or truncates without
// one is an error rather than an endless or silently short listing.
TEST(S3ClientList, FollowsContinuationTokensAndRefusesBadPages) {
  FakeHttpServer fake;
  const auto pagina = [](const std::string& contenido, const std::string& siguiente) {
    return "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
           contenido + (siguiente.empty() ? "<IsTruncated>false</IsTruncated>"
                                           : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + siguiente +
                                                 "</NextContinuationToken>") +
           "</ListBucketResult>";
  };
  fake.server().Get("/copias", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_param_value("continuation-token");
    const std::string prefix = req.get_param_value("prefix");
    if (prefix == "repite/") {
      res.set_content(pagina("<Contents><Key>repite/a</Key><Size>1</Size></Contents>", "T1"), "application/xml");
    } else if (prefix == "corta/") {
      res.set_content(pagina("", "").replace(pagina("", "").find("false"), 5, "true"), "application/xml");
    } else if (token.empty()) {
      res.set_content(pagina("<Contents><Key>b/x &amp; y.gz</Key><LastModified>2025-01-31T03:00:00.000Z</LastModified>"
                             "<Size>2097152</Size></Contents><Contents><Key>b/2025/</Key><Size>0</Size></Contents>",
                             "T+1/="),
                      "application/xml");
    } else if (token == "T+1/=") {
      res.set_content(pagina("<Contents><Key>b/z.gz</Key><Size>3</Size></Contents>", ""), "application/xml");
    } else {
      res.status = 400;
    }
  });
  const std::string base = fake.start();
  const s3::Client c({.endpoint = base, .access_key = "AK", .secret_key = "SECRETO"});
  ScopedClockOverride clock(kAwsTime);
  const auto todos = c.list_all_objects("copias", "b/");
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[0].key, "b/x & y.gz");
  EXPECT_EQ(todos[0].size, 2097152u);
  EXPECT_EQ(todos[0].last_modified, "2025-01-31T03:00:00.000Z");
  EXPECT_EQ(todos[1].key, "b/2025/");
  EXPECT_EQ(todos[2].key, "b/z.gz");

  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  const s3::SigningRequest segunda{
      .method = "GET",
      .host = c.host(),
      .canonical_uri = "/copias",
      .query = {{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", "b/"}, {"continuation-token", "T+1/="}},
      .payload_hash = s3::sha256_hex("")};
  EXPECT_EQ(seen[1].header("Authorization"),
            header(s3::sign_headers(segunda, {"AK", "SECRETO", "us-east-1", "s3"}, kAwsTime), "Authorization"));

  EXPECT_THROW(c.list_all_objects("copias", "repite/"), s3::Error);
  EXPECT_THROW(c.list_objects_v2("copias", "corta/"), s3::Error);
}

TEST_F(S3ClientTest, MissingObjectsAndRefusals) {
  const auto c = client();
  EXPECT_FALSE(c.head_object("media", "falta.jpg").has_value());
  try {
    c.get_object("media", "falta.jpg");
    FAIL() << "sin error";
  } catch (const s3::Error& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), "NoSuchKey");
    EXPECT_EQ(std::string(e.what()).find("SECRETO"), std::string::npos);
  }
  EXPECT_THROW(c.get_object("media", ""), std::invalid_argument);
  EXPECT_THROW(c.get_object("", "a.jpg"), std::invalid_argument);
}

TEST_F(S3ClientTest, EndpointsAreCheckedAndDefaultPortsLeaveTheHost) {
  for (const char* bad : {"minio:9000", "ftp://minio", "http://", "http://user:pw@minio"}) {
    EXPECT_THROW(client(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(client("http://Minio:80/").host(), "minio");
  EXPECT_EQ(client("https://s3.example.com:443").host(), "s3.example.com");
  EXPECT_EQ(client("http://minio:9000").host(), "minio:9000");
  EXPECT_EQ(client("https://cdn.example.com/almacen").object_url("media", "a b.jpg"),
            "https://cdn.example.com/almacen/media/a%20b.jpg");
}

TEST_F(S3ClientTest, PresignedAddressesSignMethodParametersAndContentType) {
  ScopedClockOverride clock(kAwsTime);
  const auto c = client("https://s3.example.com");
  const std::string get = c.presign({.bucket = "media",
                                     .key = "fotos/a.jpg",
                                     .expires = 600s,
                                     .params = {{"response-content-disposition", "attachment; filename=a.jpg"}}});
  ASSERT_EQ(get.rfind("https://s3.example.com/media/fotos/a.jpg?", 0), 0u) << get;
  const std::string query = get.substr(get.find('?') + 1);
  EXPECT_EQ(query_value(query, "X-Amz-Expires"), "600");
  EXPECT_EQ(query_value(query, "X-Amz-SignedHeaders"), "host");
  EXPECT_EQ(query_value(query, "response-content-disposition"), "attachment%3B%20filename%3Da.jpg");
  // The address is exactly the canonical signing of that request.
  const s3::SigningRequest expected{.method = "GET",
                                    .host = "s3.example.com",
                                    .canonical_uri = "/media/fotos/a.jpg",
                                    .query = {{"response-content-disposition", "attachment; filename=a.jpg"}}};
  EXPECT_EQ(query, s3::presign_query(expected, {"AK", "SECRETO", "us-east-1", "s3"}, kAwsTime, 600s));

  const std::string put =
      c.presign({.method = "put", .bucket = "media", .key = "fotos/a.jpg", .content_type = "image/jpeg"});
  const std::string put_query = put.substr(put.find('?') + 1);
  EXPECT_EQ(query_value(put_query, "X-Amz-SignedHeaders"), "content-type%3Bhost");
  EXPECT_EQ(query_value(put_query, "X-Amz-Expires"), "3600");
  const std::string other =
      c.presign({.method = "PUT", .bucket = "media", .key = "fotos/a.jpg", .content_type = "image/png"});
  EXPECT_NE(query_value(put_query, "X-Amz-Signature"),
            query_value(other.substr(other.find('?') + 1), "X-Amz-Signature"));
  EXPECT_EQ(put.find("SECRETO"), std::string::npos);
  EXPECT_EQ(fake_.count(), 0u);  // signing never reaches the network
}

TEST_F(S3ClientTest, NothingLoggedHoldsTheSecretOrASignature) {
  vel::core::log::Capture capture;
  const auto c = client();
  c.put_object("media", "fotos/a.jpg", "x", "image/jpeg");
  (void)c.head_object("media", "falta.jpg");
  (void)c.presign({.bucket = "media", .key = "fotos/a.jpg"});
  EXPECT_EQ(capture.text().find("SECRETO"), std::string::npos);
  EXPECT_EQ(capture.text().find("Signature"), std::string::npos);
  EXPECT_EQ(capture.text().find("X-Amz"), std::string::npos);
}

}  // namespace
