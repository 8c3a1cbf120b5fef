// The update controller against a loopback feed server (libsoup, in this process), the
// notification daemon of python3-dbusmock on a private bus, and a stub browser registered as the
// desktop's default http(s) handler.

#include "linux/AppcastUpdater.h"
#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <libsoup/soup.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace zelna::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* runningVersion = "1.4.0";
constexpr const char* notificationsName = "org.freedesktop.Notifications";
constexpr const char* notificationsPath = "/org/freedesktop/Notifications";
constexpr const char* mockInterface = "org.freedesktop.DBus.Mock";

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

std::string appcast(std::string_view version, std::string_view link = "https://zelna.example/zelnamenu.tar.gz",
                    std::string_view padding = {})
{
    std::ostringstream xml;
    xml << R"(<?xml version="1.0"?>)"
        << R"(<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)"
        << "<item><sparkle:version>1.0</sparkle:version></item>"
        << "<item><title>ZelnaMenu " << version << "</title><enclosure url=\"" << link << "\" sparkle:version=\""
        << version << "\"/></item>";
    if (!padding.empty())
        xml << "<!--" << padding << "-->";
    xml << "</channel></rss>";
    return xml.str();
}

/// A feed exactly `size` bytes long, announcing the running version.
std::string appcastOfSize(std::size_t size)
{
    const std::size_t bare = appcast(runningVersion, "https://zelna.example/z", "x").size();
    return appcast(runningVersion, "https://zelna.example/z", std::string(size - bare + 1, 'x'));
}

/// Serves fixed answers on 127.0.0.1 from the test's own main loop.
class FeedServer {
public:
    struct Answer {
        guint status = SOUP_STATUS_OK;
        std::string body;
        bool isChunked = false; ///< No Content-Length: only the reader can tell the size.
        bool isSilent = false; ///< The request is taken and never answered.
        std::string location;

        static Answer feed(std::string body, bool isChunked = false)
        {
            Answer answer;
            answer.body = std::move(body);
            answer.isChunked = isChunked;
            return answer;
        }
        static Answer error(guint status)
        {
            Answer answer;
            answer.status = status;
            answer.body = "error";
            return answer;
        }
        static Answer redirect(guint status, std::string location)
        {
            Answer answer;
            answer.status = status;
            answer.location = std::move(location);
            return answer;
        }
        static Answer silence()
        {
            Answer answer;
            answer.isSilent = true;
            return answer;
        }
    };

    explicit FeedServer(bool isSecure = false)
    {
        m_server = GRefPtr<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
        GUniqueOutPtr<GError> error;
        if (isSecure) {
            auto certificate = GRefPtr<GTlsCertificate>::adopt(
                g_tls_certificate_new_from_pem(untrustedCertificate, -1, &error.outPtr()));
            if (!certificate)
                throw std::runtime_error("bad test certificate: " + errorMessage(error.get()));
            soup_server_set_tls_certificate(m_server.get(), certificate.get());
        }
        const auto options = static_cast<SoupServerListenOptions>(
            SOUP_SERVER_LISTEN_IPV4_ONLY | (isSecure ? SOUP_SERVER_LISTEN_HTTPS : 0));
        if (!soup_server_listen_local(m_server.get(), 0, options, &error.outPtr()))
            throw std::runtime_error("cannot listen: " + errorMessage(error.get()));
        GSList* uris = soup_server_get_uris(m_server.get());
        m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        m_scheme = isSecure ? "https" : "http";
        soup_server_add_handler(
            m_server.get(), nullptr,
            [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self) {
                static_cast<FeedServer*>(self)->answer(message, path);
            },
            this, nullptr);
    }

    std::string address(std::string_view path) const
    {
        return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    std::map<std::string, Answer> answers;
    int requests = 0;

private:
    void answer(SoupServerMessage* message, const std::string& path)
    {
        ++requests;
        auto found = answers.find(path);
        if (found == answers.end()) {
            soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
            return;
        }
        const Answer& answer = found->second;
        if (answer.isSilent) {
            soup_server_message_pause(message);
            return;
        }
        if (!answer.location.empty()) {
            soup_server_message_set_redirect(message, answer.status, answer.location.c_str());
            return;
        }
        soup_server_message_set_status(message, answer.status, nullptr);
        if (!answer.isChunked) {
            soup_server_message_set_response(message, "application/rss+xml", SOUP_MEMORY_COPY, answer.body.data(),
                                             answer.body.size());
            return;
        }
        soup_message_headers_set_encoding(soup_server_message_get_response_headers(message), SOUP_ENCODING_CHUNKED);
        SoupMessageBody* body = soup_server_message_get_response_body(message);
        for (std::size_t at = 0; at < answer.body.size(); at += 100000)
            soup_message_body_append(body, SOUP_MEMORY_COPY, answer.body.data() + at,
                                     std::min<std::size_t>(100000, answer.body.size() - at));
        soup_message_body_complete(body);
    }

    GRefPtr<SoupServer> m_server;
    std::string m_scheme;
    int m_port = 0;
};

// The desktop's default browser is a script that writes down the address it was given. GIO reads
// the XDG folders once per process, so they are set before any test runs.
class StubBrowserEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_scratch.emplace();
        const std::filesystem::path root = m_scratch->path();
        std::filesystem::create_directories(root / "data/applications");
        std::filesystem::create_directories(root / "config");
        openedFile() = (root / "opened.txt").string();
        const auto script = root / "stub-browser";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << openedFile() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream(root / "data/applications/zelna-stub-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stub Browser\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=zelna-stub-browser.desktop\n"
            << "x-scheme-handler/https=zelna-stub-browser.desktop\n";
        m_dataHome.emplace("XDG_DATA_HOME", (root / "data").string());
        m_configHome.emplace("XDG_CONFIG_HOME", (root / "config").string());
        // libsoup asks GSettings for the desktop's proxy; dconf would hold a session-bus
        // connection that ends the process when a test's private bus goes away.
        m_settingsBackend.emplace("GSETTINGS_BACKEND", "memory");
    }
    void TearDown() override
    {
        m_settingsBackend.reset();
        m_configHome.reset();
        m_dataHome.reset();
        m_scratch.reset();
    }

    static std::string& openedFile()
    {
        static std::string path;
        return path;
    }

private:
    std::optional<ScratchDirectory> m_scratch;
    std::optional<ScopedEnvironment> m_dataHome;
    std::optional<ScopedEnvironment> m_configHome;
    std::optional<ScopedEnvironment> m_settingsBackend;
};

[[maybe_unused]] auto* const stubBrowser = ::testing::AddGlobalTestEnvironment(new StubBrowserEnvironment);

std::vector<std::string> openedLinks()
{
    std::vector<std::string> links;
    std::ifstream file(StubBrowserEnvironment::openedFile());
    for (std::string line; std::getline(file, line);)
        links.push_back(line);
    return links;
}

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
        std::filesystem::remove(StubBrowserEnvironment::openedFile());
        m_subscription = g_dbus_connection_signal_subscribe(
            m_connection.get(), nullptr, mockInterface, "MethodCalled", notificationsPath, nullptr,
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
        ASSERT_TRUE(runMainLoopUntil([&] { return hasOwner(notificationsName); }));
    }

    bool hasOwner(const char* name)
    {
        GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
            m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        gboolean owned = FALSE;
        if (reply)
            g_variant_get(reply.get(), "(b)", &owned);
        if (!owned)
            std::this_thread::sleep_for(20ms);
        return owned;
    }

    void methodCalled(GVariant* parameters)
    {
        const gchar* name = nullptr;
        GVariantIter* rawArguments = nullptr;
        g_variant_get(parameters, "(&sav)", &name, &rawArguments);
        GUniquePtr<GVariantIter> arguments(rawArguments);
        if (std::string_view(name) != "Notify")
            return;
        std::vector<GUniquePtr<GVariant>> values;
        for (GVariant* value; (value = g_variant_iter_next_value(arguments.get()));) {
            values.emplace_back(g_variant_get_variant(value));
            g_variant_unref(value);
        }
        NotifyCall call;
        if (g_variant_is_of_type(values.at(1).get(), G_VARIANT_TYPE_UINT32))
            call.replacesId = g_variant_get_uint32(values.at(1).get());
        call.summary = g_variant_get_string(values.at(3).get(), nullptr);
        call.body = g_variant_get_string(values.at(4).get(), nullptr);
        for (std::size_t i = 0; i < g_variant_n_children(values.at(5).get()); ++i) {
            GUniquePtr<GVariant> action(g_variant_get_child_value(values.at(5).get(), i));
            if (g_variant_is_of_type(action.get(), G_VARIANT_TYPE_VARIANT))
                action.reset(g_variant_get_variant(action.get()));
            call.actions.push_back(g_variant_get_string(action.get(), nullptr));
        }
        notifications.push_back(std::move(call));
    }

    /// Waits for the count'th notification (1-based) and returns it.
    const NotifyCall& waitForNotification(std::size_t count)
    {
        EXPECT_TRUE(runMainLoopUntil([&] { return notifications.size() >= count; }, 10s))
            << "notification " << count << " did not come";
        if (notifications.size() < count)
            throw std::runtime_error("no notification");
        return notifications[count - 1];
    }

    void emitFromNotificationServer(const char* signal, std::uint32_t id, GVariant* detail)
    {
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&arguments, "v", g_variant_new_uint32(id));
        g_variant_builder_add(&arguments, "v", detail);
        const std::string signature = std::string("u") + g_variant_get_type_string(detail);
        GUniqueOutPtr<GError> error;
        GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
            m_connection.get(), notificationsName, notificationsPath, mockInterface, "EmitSignal",
            g_variant_new("(sssav)", notificationsName, signal, signature.c_str(), &arguments), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error.outPtr()));
        ASSERT_TRUE(reply) << errorMessage(error.get());
    }
    void invokeAction(std::uint32_t id, const char* key)
    {
        emitFromNotificationServer("ActionInvoked", id, g_variant_new_string(key));
    }

    AppcastSettings settings(std::string_view path) const
    {
        AppcastSettings settings;
        settings.feedAddress = m_server.address(path);
        settings.runningVersion = runningVersion;
        settings.timeout = 5s;
        return settings;
    }

    LastUpdateCheckStore store()
    {
        return {[this] { return lastCheck; }, [this](std::int64_t seconds) { lastCheck = seconds; }};
    }

    std::shared_ptr<AppcastUpdater> makeUpdater(AppcastSettings settings)
    {
        return AppcastUpdater::make(m_connection.get(), std::move(settings), store());
    }

    static void checkForUpdates(AppcastUpdater& updater)
    {
        MenuItem item;
        ASSERT_TRUE(updater.respondsTo("checkForUpdates:"));
        updater.perform("checkForUpdates:", item);
    }

    static std::int64_t nowSeconds() { return g_get_real_time() / G_USEC_PER_SEC; }

    PrivateSessionBus m_bus;
    GRefPtr<GDBusConnection> m_connection = m_bus.connect();
    FeedServer m_server;
    std::optional<ChildProcess> m_notificationServer;
    guint m_subscription = 0;
    std::vector<NotifyCall> notifications;
    std::optional<std::int64_t> lastCheck;
};

} // namespace

TEST_F(AppcastUpdaterTest, UserCheckAlwaysAnswersInOneReplacedNotification)
{
    startNotificationServer();
    auto updater = makeUpdater(settings("/appcast.xml"));

    m_server.answers["/appcast.xml"] = FeedServer::Answer::feed(appcast("1.10", "https://zelna.example/zelnamenu-1.10.tar.gz"));
    checkForUpdates(*updater);
    const NotifyCall newer = waitForNotification(1);
    EXPECT_EQ(newer.replacesId, 0u);
    EXPECT_EQ(newer.summary, "ZelnaMenu 1.10 is available");
    EXPECT_EQ(newer.body, "You have version 1.4.0.");
    EXPECT_EQ(newer.actions, (std::vector<std::string>{"download", "Download"}));
    ASSERT_TRUE(lastCheck);
    EXPECT_NEAR(static_cast<double>(*lastCheck), static_cast<double>(nowSeconds()), 2.0);

    // The same version, then an older one (a development build ahead of the feed): up to date,
    // in place of the notification before.
    for (const char* feedVersion : {"1.4", "1.3.9"}) {
        m_server.answers["/appcast.xml"] = FeedServer::Answer::feed(appcast(feedVersion));
        checkForUpdates(*updater);
        const NotifyCall upToDate = waitForNotification(notifications.size() + 1);
        EXPECT_EQ(upToDate.replacesId, 1u) << feedVersion;
        EXPECT_EQ(upToDate.summary, "ZelnaMenu is up to date") << feedVersion;
        EXPECT_EQ(upToDate.body, "Version 1.4.0 is the newest version available.") << feedVersion;
        EXPECT_TRUE(upToDate.actions.empty()) << feedVersion;
    }
    EXPECT_EQ(m_server.requests, 3);
}

TEST_F(AppcastUpdaterTest, UserCheckSaysWhyItCouldNotCheck)
{
    startNotificationServer();
    FeedServer secureServer(true);
    struct Case {
        const char* what;
        std::string address;
        FeedServer::Answer answer;
        std::string reason;
    };
    const Case cases[] = {
        {"missing feed", m_server.address("/appcast.xml"), FeedServer::Answer::error(SOUP_STATUS_NOT_FOUND),
         "The update server answered with status 404 (Not Found)."},
        {"malformed feed", m_server.address("/appcast.xml"), FeedServer::Answer::feed("<rss><channel><item></channel>"),
         "The update feed is not valid XML."},
        {"feed without versions", m_server.address("/appcast.xml"), FeedServer::Answer::feed("<rss><channel/></rss>"),
         "The update feed names no version."},
        {"redirect away from https", m_server.address("/appcast.xml"),
         FeedServer::Answer::redirect(SOUP_STATUS_FOUND, "http://zelna.invalid/appcast.xml"),
         "The update server redirected to an address that is not secure."},
        {"plain http beyond loopback", "http://zelna.invalid/appcast.xml", {}, "The update feed's address is not a secure (https) one."},
        {"untrusted certificate", secureServer.address("/appcast.xml"), {}, "The update server's certificate is not trusted."},
    };
    for (const auto& testCase : cases) {
        m_server.answers["/appcast.xml"] = testCase.answer;
        auto updater = makeUpdater([&] {
            auto custom = settings("/appcast.xml");
            custom.feedAddress = testCase.address;
            return custom;
        }());
        checkForUpdates(*updater);
        const NotifyCall failure = waitForNotification(notifications.size() + 1);
        EXPECT_EQ(failure.summary, "Could not check for updates") << testCase.what;
        EXPECT_EQ(failure.body, testCase.reason) << testCase.what;
    }
    EXPECT_EQ(secureServer.requests, 0) << "no request may pass an untrusted certificate";

    // A redirect that stays on loopback is followed.
    m_server.answers["/old.xml"] = FeedServer::Answer::redirect(SOUP_STATUS_MOVED_PERMANENTLY, "/appcast.xml");
    m_server.answers["/appcast.xml"] = FeedServer::Answer::feed(appcast("2.0"));
    auto updater = makeUpdater(settings("/old.xml"));
    checkForUpdates(*updater);
    EXPECT_EQ(waitForNotification(notifications.size() + 1).summary, "ZelnaMenu 2.0 is available");
}

TEST_F(AppcastUpdaterTest, FeedIsCappedAtOneMebibyte)
{
    startNotificationServer();
    auto updater = makeUpdater(settings("/appcast.xml"));
    const std::size_t limit = AppcastUpdater::maximumFeedSize;
    ASSERT_EQ(limit, 1024u * 1024u);

    m_server.answers["/appcast.xml"] = FeedServer::Answer::feed(appcastOfSize(limit), true);
    checkForUpdates(*updater);
    EXPECT_EQ(waitForNotification(1).summary, "ZelnaMenu is up to date");

    for (bool isChunked : {true, false}) {
        m_server.answers["/appcast.xml"] = FeedServer::Answer::feed(appcastOfSize(limit + 1), isChunked);
        checkForUpdates(*updater);
        const NotifyCall tooLarge = waitForNotification(notifications.size() + 1);
        EXPECT_EQ(tooLarge.body, "The update feed is larger than 1 MiB.") << "chunked: " << isChunked;
    }
}

TEST_F(AppcastUpdaterTest, SilentServerTimesOutWhileTheMainLoopRuns)
{
    startNotificationServer();
    m_server.answers["/appcast.xml"] = FeedServer::Answer::silence();
    auto custom = settings("/appcast.xml");
    custom.timeout = 1s;
    auto updater = makeUpdater(custom);

    int ticks = 0;
    const guint ticker = g_timeout_add(
        20,
        [](gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    checkForUpdates(*updater);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_server.requests == 1; }));
    EXPECT_TRUE(updater->isChecking());
    checkForUpdates(*updater); // a second check while one runs starts nothing
    const NotifyCall timedOut = waitForNotification(1);
    g_source_remove(ticker);
    EXPECT_EQ(timedOut.body, "The update server did not answer in time.");
    EXPECT_FALSE(updater->isChecking());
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

TEST_F(AppcastUpdaterTest, DownloadActionOpensTheReleaseLinkWithTheDefaultHandler)
{
    startNotificationServer();
    const std::string link = "https://zelna.example/zelnamenu-2.0.tar.gz?from=feed&os=linux";
    m_server.answers["/appcast.xml"] = FeedServer::Answer::feed(appcast("2.0", "https://zelna.example/zelnamenu-2.0.tar.gz?from=feed&amp;os=linux"));
    auto updater = makeUpdater(settings("/appcast.xml"));
    checkForUpdates(*updater);
    waitForNotification(1);
    runMainLoopFor(100ms); // lets the reply with the notification's id arrive

    // Clicks on other notifications or other actions are not ours.
    invokeAction(99, "download");
    invokeAction(1, "default");
    emitFromNotificationServer("ActivationToken", 1, g_variant_new_string("token-123"));
    invokeAction(1, "download");
    ASSERT_TRUE(runMainLoopUntil([] { return !openedLinks().empty(); }));
    runMainLoopFor(300ms);
    EXPECT_EQ(openedLinks(), std::vector<std::string>{link});

    // A closed notification's action is gone.
    emitFromNotificationServer("NotificationClosed", 1, g_variant_new_uint32(2));
    runMainLoopFor(100ms);
    invokeAction(1, "download");
    runMainLoopFor(300ms);
    EXPECT_EQ(openedLinks().size(), 1u);

    // A link to a local file is not offered at all.
    m_server.answers["/appcast.xml"] = FeedServer::Answer::feed(appcast("2.1", "file:///etc/passwd"));
    checkForUpdates(*updater);
    const NotifyCall local = waitForNotification(2);
    EXPECT_EQ(local.summary, "ZelnaMenu 2.1 is available");
    EXPECT_TRUE(local.actions.empty());
}

TEST_F(AppcastUpdaterTest, WithoutActionsTheLinkIsWrittenIntoTheBody)
{
    startNotificationServer("body");
    m_server.answers["/appcast.xml"] = FeedServer::Answer::feed(appcast("2.0", "https://zelna.example/get?a=1&amp;b=2"));
    auto updater = makeUpdater(settings("/appcast.xml"));
    checkForUpdates(*updater);
    const NotifyCall newer = waitForNotification(1);
    EXPECT_TRUE(newer.actions.empty());
    EXPECT_EQ(newer.body, "You have version 1.4.0. Download it from https://zelna.example/get?a=1&b=2");
}

TEST_F(AppcastUpdaterTest, BackgroundCheckSpeaksOnlyOfANewerVersion)
{
    startNotificationServer();
    auto custom = settings("/appcast.xml");
    custom.firstCheckDelay = 100ms;
    for (FeedServer::Answer quiet : {FeedServer::Answer::feed(appcast("1.4")),
                                     FeedServer::Answer::error(SOUP_STATUS_INTERNAL_SERVER_ERROR)}) {
        m_server.answers["/appcast.xml"] = quiet;
        const int before = m_server.requests;
        lastCheck.reset();
        AppcastUpdaterFactory factory(m_connection.get(), store(), custom);
        auto updater = std::static_pointer_cast<AppcastUpdater>(factory.makeUpdaterController(true));
        ASSERT_TRUE(runMainLoopUntil([&] { return lastCheck.has_value(); }));
        runMainLoopFor(300ms);
        EXPECT_EQ(m_server.requests, before + 1);
    }
    EXPECT_TRUE(notifications.empty());

    m_server.answers["/appcast.xml"] = FeedServer::Answer::feed(appcast("1.5"));
    lastCheck.reset();
    AppcastUpdaterFactory factory(m_connection.get(), store(), custom);
    auto updater = factory.makeUpdaterController(true);
    EXPECT_EQ(waitForNotification(1).summary, "ZelnaMenu 1.5 is available");
}

TEST_F(AppcastUpdaterTest, BackgroundScheduleHonoursTheLastCheckAcrossRestarts)
{
    m_server.answers["/appcast.xml"] = FeedServer::Answer::feed(appcast("1.4"));
    auto custom = settings("/appcast.xml");
    custom.firstCheckDelay = 200ms;
    custom.checkInterval = 3s;
    AppcastUpdaterFactory factory(m_connection.get(), store(), custom);

    // Never checked before: the first check comes after the first delay and is recorded.
    auto first = factory.makeUpdaterController(true);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_server.requests == 1; }, 3s));
    ASSERT_TRUE(runMainLoopUntil([&] { return lastCheck.has_value(); }));
    const std::int64_t recorded = *lastCheck;
    first.reset();

    // A restart soon after waits for the interval counted from that check, not the first delay.
    auto second = factory.makeUpdaterController(true);
    runMainLoopFor(1s);
    EXPECT_EQ(m_server.requests, 1);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_server.requests == 2; }, 5s));
    EXPECT_GE(nowSeconds(), recorded + 2);
    // ...and then the next one an interval later.
    ASSERT_TRUE(runMainLoopUntil([&] { return m_server.requests == 3; }, 5s));
    second.reset();

    // A last check longer ago than the interval is due at the first delay; a controller that is
    // not started checks only when asked.
    lastCheck = nowSeconds() - 3600;
    auto idle = factory.makeUpdaterController(false);
    runMainLoopFor(500ms);
    EXPECT_EQ(m_server.requests, 3);
    idle.reset();
    auto third = factory.makeUpdaterController(true);
    ASSERT_TRUE(runMainLoopUntil([&] { return m_server.requests == 4; }, 2s));
}
