// The update controller against a loopback feed server (libsoup, in this process), the
// notification daemon of python3-dbusmock on a private bus, and a stub browser registered as the
// desktop's default http(s) handler.

#include "linux/AppcastUpdater.h"
#include "support/Harness.h"

#include <gtest/gtest.h>

#include <libsoup/soup.h>

#include <filesystem>

using namespace zelna::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* notificationsName = "org.freedesktop.Notifications";
constexpr const char* notificationsPath = "/org/freedesktop/Notifications";

// A self-signed certificate for 127.0.0.1 that no trust store knows.
constexpr const char* untrustedCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUC/HEGbMHI10Fq7MxA9g7krvkPvMwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIwNjA5NDczMloYDzIxMjYxMTEy
MDk0NzMyWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASrkS3UuWgOs0hPgkI6ozs9gPETDDJpO3s7/PV67GEO/KftR7fN3XzK
LG+i1aet73xOz+t8Ns8a8WG6aYKjp6iXo2QwYjAdBgNVHQ4EFgQUgwou8KaybnSm
ovN8X4mgRbnpBkowHwYDVR0jBBgwFoAUgwou8KaybnSmovN8X4mgRbnpBkowDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQDWnXOL/2bqtKgRPTGlaa09UOlAFkrAAiqVIgRfXmSGsQIgYz2bsgrwEus79O3r
EJLwpiHJ3Lwp8gfOmt/ouZJnVXA=
-----END CERTIFICATE-----
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgnSXdHL1dXW2r/Lkm
7m61qy3OjsEbeG7tkOo01JRow4mhRANCAASrkS3UuWgOs0hPgkI6ozs9gPETDDJp
O3s7/PV67GEO/KftR7fN3XzKLG+i1aet73xOz+t8Ns8a8WG6aYKjp6iX
-----END PRIVATE KEY-----
)";

std::string appcast(std::string_view version, std::string_view link = "https://zelna.example/z.tar.gz")
{
    return R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)"
           "<item><sparkle:version>1.0</sparkle:version></item><item><enclosure url=\""
        + std::string(link) + "\" sparkle:version=\"" + std::string(version) + "\"/></item><!----></channel></rss>";
}

/// A feed of the running version, padded to exactly size bytes.
std::string appcastOfSize(std::size_t size)
{
    std::string feed = appcast("1.4");
    return feed.insert(feed.find("-->"), size - feed.size(), 'x');
}

struct Answer {
    guint status = SOUP_STATUS_OK;
    std::string body = {};
    bool isChunked = false; ///< No Content-Length: only the reader can tell the size.
    bool isSilent = false; ///< The request is taken and never answered.
    std::string location = {};
};

/// Gives every request the same answer, on 127.0.0.1 from the test's own main loop.
class FeedServer {
public:
    explicit FeedServer(bool isSecure = false)
    {
        if (isSecure) {
            auto certificate = GRefPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(untrustedCertificate, -1, nullptr));
            soup_server_set_tls_certificate(m_server.get(), certificate.get());
        }
        const auto options = static_cast<SoupServerListenOptions>(
            SOUP_SERVER_LISTEN_IPV4_ONLY | (isSecure ? SOUP_SERVER_LISTEN_HTTPS : 0));
        if (!soup_server_listen_local(m_server.get(), 0, options, nullptr))
            throw std::runtime_error("the feed server cannot listen");
        GSList* uris = soup_server_get_uris(m_server.get());
        address = GUniquePtr<gchar>(g_uri_to_string(static_cast<GUri*>(uris->data))).get() + std::string("appcast.xml");
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        soup_server_add_handler(
            m_server.get(), nullptr,
            [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer self) {
                static_cast<FeedServer*>(self)->respond(message);
            },
            this, nullptr);
    }

    std::string address;
    Answer answer;
    int requests = 0;

private:
    void respond(SoupServerMessage* message)
    {
        ++requests;
        if (answer.isSilent)
            return soup_server_message_pause(message);
        if (!answer.location.empty())
            return soup_server_message_set_redirect(message, answer.status, answer.location.c_str());
        if (answer.isChunked)
            soup_message_headers_set_encoding(soup_server_message_get_response_headers(message), SOUP_ENCODING_CHUNKED);
        soup_server_message_set_status(message, answer.status, nullptr);
        soup_server_message_set_response(message, "application/rss+xml", SOUP_MEMORY_COPY, answer.body.data(),
                                         answer.body.size());
        soup_message_body_complete(soup_server_message_get_response_body(message));
    }

    GRefPtr<SoupServer> m_server = GRefPtr<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
};

// The desktop's default browser is a script that writes down the address it was given. GIO reads
// the XDG folders once per process, so they are set once, before the first test's bus and updater.
struct StubBrowser {
    ScratchDirectory root;
    std::string opened = root.path() + "/opened.txt";
    ScopedEnvironment dataHome{"XDG_DATA_HOME", root.path() + "/data"};
    ScopedEnvironment configHome{"XDG_CONFIG_HOME", root.path() + "/config"};
    // libsoup asks GSettings for the desktop's proxy; dconf would hold a session-bus connection
    // that ends the process when a test's private bus goes away.
    ScopedEnvironment settingsBackend{"GSETTINGS_BACKEND", "memory"};

    StubBrowser()
    {
        const std::string script = root.path() + "/stub-browser";
        writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        writeFile(root.path() + "/data/applications/zelna-stub-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Stub Browser\nExec=" + script
                      + " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        writeFile(root.path() + "/config/mimeapps.list", "[Default Applications]\nx-scheme-handler/http="
                  "zelna-stub-browser.desktop\nx-scheme-handler/https=zelna-stub-browser.desktop\n");
    }
};

struct NotifyCall {
    std::uint32_t replacesId = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
};

class AppcastUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_subscription = g_dbus_connection_signal_subscribe(
            m_connection.get(), nullptr, "org.freedesktop.DBus.Mock", "MethodCalled", notificationsPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer self) { static_cast<AppcastUpdaterTest*>(self)->methodCalled(parameters); },
            this, nullptr);
    }
    void TearDown() override { g_dbus_connection_signal_unsubscribe(m_connection.get(), m_subscription); }

    void startNotificationServer(const std::string& capabilities = "body body-markup actions")
    {
        m_notificationServer.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template",
                                                              "notification_daemon", "-l", "/dev/null", "-p",
                                                              R"({"capabilities": ")" + capabilities + R"("})"});
        ASSERT_TRUE(waitForNameOwner(m_connection.get(), notificationsName));
    }

    void methodCalled(GVariant* parameters)
    {
        const gchar* name = nullptr;
        GVariant* rawArguments = nullptr;
        g_variant_get(parameters, "(&s@av)", &name, &rawArguments);
        GUniquePtr<GVariant> arguments(rawArguments);
        if (std::string_view(name) != "Notify")
            return;
        const auto argument = [&](gsize index) {
            GVariant* value = nullptr;
            g_variant_get_child(arguments.get(), index, "v", &value);
            return GUniquePtr<GVariant>(value);
        };
        GUniquePtr<gchar*> actions(g_variant_dup_strv(argument(5).get(), nullptr));
        notifications.push_back({g_variant_get_uint32(argument(1).get()), g_variant_get_string(argument(3).get(), nullptr),
                                 g_variant_get_string(argument(4).get(), nullptr),
                                 {actions.get(), actions.get() + g_strv_length(actions.get())}});
    }

    NotifyCall nextNotification()
    {
        const std::size_t count = notifications.size() + 1;
        EXPECT_TRUE(runMainLoopUntil([&] { return notifications.size() >= count; })) << "no notification came";
        return notifications.size() < count ? NotifyCall{} : notifications[count - 1];
    }

    void invokeAction(std::uint32_t id, const char* key)
    {
        GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
            m_connection.get(), notificationsName, notificationsPath, "org.freedesktop.DBus.Mock", "EmitSignal",
            g_variant_new("(sss@av)", notificationsName, "ActionInvoked", "us",
                          g_variant_new_parsed("[<%u>, <%s>]", id, key)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        ASSERT_TRUE(reply);
    }

    AppcastSettings settings() const
    {
        return {.feedAddress = m_server.address, .runningVersion = "1.4.0", .firstCheckDelay = 100ms, .timeout = 5s};
    }
    LastUpdateCheckStore store()
    {
        return {[this] { return lastCheck; }, [this](std::int64_t seconds) { lastCheck = seconds; }};
    }
    std::shared_ptr<AppcastUpdater> makeUpdater(AppcastSettings custom)
    {
        return AppcastUpdater::make(m_connection.get(), std::move(custom), store());
    }
    static void checkForUpdates(AppcastUpdater& updater)
    {
        MenuItem item;
        ASSERT_TRUE(updater.respondsTo("checkForUpdates:"));
        updater.perform("checkForUpdates:", item);
    }

    StubBrowser& m_browser = []() -> StubBrowser& {
        static StubBrowser browser;
        return browser;
    }();
    PrivateSessionBus m_bus;
    GRefPtr<GDBusConnection> m_connection = m_bus.connect();
    FeedServer m_server;
    std::optional<ChildProcess> m_notificationServer;
    guint m_subscription = 0;
    std::vector<NotifyCall> notifications;
    std::optional<std::int64_t> lastCheck;
};

} // namespace

TEST_F(AppcastUpdaterTest, UserCheckAnswersInOneReplacedNotificationWhoseDownloadOpensTheLink)
{
    startNotificationServer();
    std::filesystem::remove(m_browser.opened);
    auto updater = makeUpdater(settings());
    m_server.answer = {.body = appcast("1.10", "https://zelna.example/z-1.10.tar.gz?from=feed&amp;os=linux")};
    checkForUpdates(*updater);
    const NotifyCall newer = nextNotification();
    EXPECT_EQ(newer.replacesId, 0u);
    EXPECT_EQ(newer.summary, "ZelnaMenu 1.10 is available");
    EXPECT_EQ(newer.actions, (std::vector<std::string>{"download", "Download"}));

    runMainLoopFor(100ms); // lets the reply with the notification's id arrive
    // Clicks on other notifications or other actions are not ours.
    invokeAction(99, "download");
    invokeAction(1, "default");
    invokeAction(1, "download");
    ASSERT_TRUE(runMainLoopUntil([&] { return !readFile(m_browser.opened).empty(); }));
    runMainLoopFor(300ms);
    EXPECT_EQ(readFile(m_browser.opened), "https://zelna.example/z-1.10.tar.gz?from=feed&os=linux\n");

    // The same version in a feed of just 1 MiB, then an older one (a development build ahead of
    // the feed): up to date, in place of the notification before.
    for (const Answer& feed : {Answer{.body = appcastOfSize(1024 * 1024), .isChunked = true}, Answer{.body = appcast("1.3.9")}}) {
        m_server.answer = feed;
        checkForUpdates(*updater);
        const NotifyCall upToDate = nextNotification();
        EXPECT_EQ(upToDate.replacesId, 1u);
        EXPECT_EQ(upToDate.summary, "ZelnaMenu is up to date");
        EXPECT_TRUE(upToDate.actions.empty());
    }

    // A link to a local file is not offered at all.
    m_server.answer = {.body = appcast("2.1", "file:///etc/passwd")};
    checkForUpdates(*updater);
    const NotifyCall local = nextNotification();
    EXPECT_EQ(local.summary, "ZelnaMenu 2.1 is available");
    EXPECT_TRUE(local.actions.empty());
}

TEST_F(AppcastUpdaterTest, UserCheckSaysWhyItCouldNotCheck)
{
    startNotificationServer();
    FeedServer secureServer(true);
    const std::tuple<std::string, Answer, const char*> cases[] = {
        {m_server.address, {.status = SOUP_STATUS_NOT_FOUND}, "The update server answered with status 404 (Not Found)."},
        {m_server.address, {.body = "<rss><channel><item></channel>"}, "The update feed is not valid XML."},
        {m_server.address, {.body = "<rss><channel/></rss>"}, "The update feed names no version."},
        {m_server.address, {.status = SOUP_STATUS_FOUND, .location = "http://zelna.invalid/appcast.xml"},
         "The update server redirected to an address that is not secure."},
        {"http://zelna.invalid/appcast.xml", {}, "The update feed's address is not a secure (https) one."},
        {secureServer.address, {}, "The update server's certificate is not trusted."},
        {m_server.address, {.body = appcastOfSize(1024 * 1024 + 1), .isChunked = true}, "The update feed is larger than 1 MiB."},
        {m_server.address, {.body = appcastOfSize(1024 * 1024 + 1)}, "The update feed is larger than 1 MiB."},
    };
    for (const auto& [address, answer, reason] : cases) {
        m_server.answer = answer;
        auto custom = settings();
        custom.feedAddress = address;
        auto updater = makeUpdater(custom);
        checkForUpdates(*updater);
        const NotifyCall failure = nextNotification();
        EXPECT_EQ(failure.summary, "Could not check for updates") << reason;
        EXPECT_EQ(failure.body, reason);
    }
    EXPECT_EQ(secureServer.requests, 0) << "no request may pass an untrusted certificate";
}

TEST_F(AppcastUpdaterTest, SilentServerTimesOutWhileTheMainLoopRunsAndOneCheckRunsAtATime)
{
    startNotificationServer();
    m_server.answer = {.isSilent = true};
    auto custom = settings();
    custom.timeout = 1s;
    auto updater = makeUpdater(custom);

    int ticks = 0;
    const guint ticker = g_timeout_add(
        20, [](gpointer count) { return ++*static_cast<int*>(count), gboolean(G_SOURCE_CONTINUE); }, &ticks);
    checkForUpdates(*updater);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_server.requests == 1; }));
    checkForUpdates(*updater); // a second check while one runs starts nothing
    const NotifyCall timedOut = nextNotification();
    g_source_remove(ticker);
    EXPECT_EQ(timedOut.body, "The update server did not answer in time.");
    EXPECT_EQ(m_server.requests, 1);
    EXPECT_GT(ticks, 20) << "the main loop stalled during the check";

    // An updater that goes while its request hangs leaves nothing behind that fires later.
    auto doomed = makeUpdater(custom);
    checkForUpdates(*doomed);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_server.requests == 2; }));
    doomed.reset();
    runMainLoopFor(1500ms);
    EXPECT_EQ(notifications.size(), 1u);
}

TEST_F(AppcastUpdaterTest, BackgroundChecksHonourTheLastCheckAcrossRestartsAndSpeakOnlyOfANewerVersion)
{
    startNotificationServer("body"); // without actions, the link goes into the body
    m_server.answer = {.body = appcast("1.4")};
    auto custom = settings();
    custom.firstCheckDelay = 200ms;
    custom.checkInterval = 3s;
    AppcastUpdaterFactory factory(m_connection.get(), store(), custom);

    // Never checked before: the first check comes after the first delay and is recorded.
    auto first = factory.makeUpdaterController(true);
    ASSERT_TRUE(runMainLoopUntil([&] { return lastCheck.has_value(); }, 3s));
    const std::int64_t recorded = *lastCheck;
    first.reset();

    // A restart soon after waits for the interval counted from that check, not the first delay.
    m_server.answer = {.status = SOUP_STATUS_INTERNAL_SERVER_ERROR};
    auto second = factory.makeUpdaterController(true);
    runMainLoopFor(1s);
    EXPECT_EQ(m_server.requests, 1);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_server.requests == 2; }, 5s));
    EXPECT_GE(g_get_real_time() / G_USEC_PER_SEC, recorded + 2);
    runMainLoopFor(300ms);
    EXPECT_TRUE(notifications.empty()) << "a background check tells of neither the same version nor a failure";

    // ...and the next one comes an interval later.
    m_server.answer = {.body = appcast("1.5", "https://zelna.example/get?a=1&amp;b=2")};
    const NotifyCall newer = nextNotification();
    EXPECT_EQ(m_server.requests, 3);
    EXPECT_EQ(newer.summary, "ZelnaMenu 1.5 is available");
    EXPECT_EQ(newer.body, "You have version 1.4.0. Download it from https://zelna.example/get?a=1&b=2");
    EXPECT_TRUE(newer.actions.empty());
}
