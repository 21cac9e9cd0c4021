// The MQTT backend against mosquitto brokers that the tests start, plain and
// with TLS.

#include <tessel_os_varro/varro.h>

#include "mqtt_settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tessel_os_varro;
using namespace std::chrono_literals;

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Ends a child process of the test with `signal`, once.
void end_child(pid_t& pid, int signal) {
    if (pid > 0) {
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    close(s);
    return ntohs(address.sin_port);
}

bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    bool open = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(s);
    return open;
}

// A mosquitto broker of the test's own on a free loopback port.
class Broker {
public:
    explicit Broker(const std::string& extra = "allow_anonymous true\n", int port = 0,
                    bool started = true)
        : port_(port ? port : free_port()) {
        char dir[] = "/tmp/radarscene-mqtt-XXXXXX";
        dir_ = mkdtemp(dir);
        chmod(dir_.c_str(), 0755);  // a broker started as root reads it as its own user
        std::ofstream(dir_ + "/mosquitto.conf")
            << "listener " << port_ << " 127.0.0.1\npersistence false\n"
            << extra;
        if (started) {
            start();
        }
    }
    ~Broker() {
        stop();
        std::system(("rm -rf " + dir_).c_str());
    }

    void start() {
        pid_ = fork();
        if (pid_ == 0) {
            int log = open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(log, STDERR_FILENO);
            execlp("mosquitto", "mosquitto", "-c", (dir_ + "/mosquitto.conf").c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !port_open(port_); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    void stop() { end_child(pid_, SIGTERM); }

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    std::string dir_;
    pid_t pid_ = -1;
};

std::unique_ptr<Client> connected() {
    auto client = Client::Create("radarscene-test", {4, 1, 0});
    auto connection = client->Connect();
    EXPECT_TRUE(connection) << connection.error().message;
    return client;
}

std::unique_ptr<Client> connected_client(const Broker& broker) {
    setenv("VARRO_MQTT_URL", broker.url().c_str(), 1);
    return connected();
}

std::unique_ptr<TopicDataWriter> scene_writer(Client& client,
                                              const std::string& topic = "mdb.scene") {
    EXPECT_TRUE(client.CreateTopic(R"({"topic_name":")" + topic + R"("})"));
    auto writer = std::move(*client.CreateTopicDataWriter("writer"));
    EXPECT_TRUE(writer->Initialize(topic));
    EXPECT_TRUE(
        writer->CreateInstance(TopicInstance(topic, R"({"source":"1"})", std::nullopt), true));
    return writer;
}

// Waits for `done` to hold, at most 10 seconds.
template <typename Condition>
bool eventually(Condition done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The process's standard error, kept in a file while the object lives.
class CapturedLog {
public:
    CapturedLog() : file_(tmpfile()), saved_(dup(STDERR_FILENO)) {
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~CapturedLog() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        fclose(file_);
    }
    std::string text() const { return read_all("/proc/self/fd/" + std::to_string(fileno(file_))); }
    bool wait_for(const std::string& part, size_t count = 1) const {
        return eventually([&] { return occurrences(text(), part) >= count; });
    }

private:
    FILE* file_;
    int saved_;
};

// mosquitto_sub on `topic` with `options` (for TLS), its output ("topic
// payload" lines) in a file.
class Subscriber {
public:
    Subscriber(const Broker& broker, const std::string& topic,
               std::vector<std::string> options = {})
        : output_(broker.dir() + "/received-" + std::to_string(++subscribers)) {
        options.insert(options.begin(), {"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                         std::to_string(broker.port()), "-t", topic, "-v"});
        std::vector<char*> argv;
        for (auto& option : options) {
            argv.push_back(option.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Subscriber() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::vector<std::string> lines() const {
        std::istringstream in(read_all(output_));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    bool wait_for(size_t count) const {
        return eventually([&] { return lines().size() >= count; });
    }

private:
    static inline int subscribers = 0;
    std::string output_;
    pid_t pid_;
};

// Expects the retained definition and instance key of mdb.scene, in either
// order, and then `items` on mdb.scene/1.
void expect_topic_and_items(const Subscriber& received, const std::vector<std::string>& items) {
    auto lines = received.lines();
    ASSERT_GE(lines.size(), 2u);
    std::sort(lines.begin(), lines.begin() + 2);
    std::vector<std::string> expected = {R"(mdb.scene/$definition {"topic_name":"mdb.scene"})",
                                         R"(mdb.scene/$instances/1 {"source":"1"})"};
    for (const auto& item : items) {
        expected.push_back("mdb.scene/1 " + item);
    }
    EXPECT_EQ(lines, expected);
}

// A test CA with its certificates (tests/varro_mqtt_certs.sh), the users
// radar and watcher, and an access list that lets radar write mdb.scene
// but not the data of mdb.refused. mosquitto_sub logs in as watcher from
// its configuration file, so that no password is on a command line, and
// shows the client certificate.
class TlsBrokerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/radarscene-pki-XXXXXX";
        pki_ = mkdtemp(dir);
        chmod(pki_.c_str(), 0755);
        ASSERT_EQ(std::system(
                      ("bash " RADARSCENE_SOURCE_DIR "/tests/varro_mqtt_certs.sh " + pki_).c_str()),
                  0);
        std::string passwords = pki_ + "/passwords";
        ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " radar fleet-secret && " +
                               "mosquitto_passwd -b " + passwords + " watcher watchword")
                                  .c_str()),
                  0);
        chmod(passwords.c_str(), 0644);
        std::ofstream(pki_ + "/acl") << "user radar\ntopic readwrite mdb.scene/#\n"
                                     << "topic write mdb.refused/$definition\n"
                                     << "topic write mdb.refused/$instances/#\n"
                                     << "user watcher\ntopic read #\n";
        std::ofstream(pki_ + "/password") << "fleet-secret\n";
        std::ofstream(pki_ + "/mosquitto_sub")
            << "-u watcher\n-P watchword\n--cafile " << pki_ << "/ca.crt\n--cert " << pki_
            << "/client.crt\n--key " << pki_ << "/client.key\n";
        setenv("XDG_CONFIG_HOME", pki_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("XDG_CONFIG_HOME");
        std::system(("rm -rf " + pki_).c_str());
    }

    // The broker's settings with `cert` as its certificate.
    static std::string config(const std::string& cert = "server") {
        return "cafile " + pki_ + "/ca.crt\ncertfile " + pki_ + "/" + cert + ".crt\nkeyfile " +
               pki_ +
               "/server.key\nrequire_certificate true\nallow_anonymous false\npassword_file " +
               pki_ + "/passwords\nacl_file " + pki_ + "/acl\n";
    }

    // The device's settings for `broker`: client certificate, password
    // file and a reconnection delay short enough for the test.
    static void device(const Broker& broker, const std::string& cafile = "ca") {
        for (const auto& [name, value] : std::map<std::string, std::string>{
                 {"URL", "mqtts://127.0.0.1:" + std::to_string(broker.port())},
                 {"CAFILE", pki_ + "/" + cafile + ".crt"},
                 {"CERTFILE", pki_ + "/client.crt"},
                 {"KEYFILE", pki_ + "/client.key"},
                 {"USERNAME", "radar"},
                 {"PASSWORD_FILE", pki_ + "/password"},
                 {"RECONNECT_DELAY", "0.1:0.2"}}) {
            setenv(("VARRO_MQTT_" + name).c_str(), value.c_str(), 1);
        }
    }
    void TearDown() override {
        for (const char* name : {"URL", "CAFILE", "CERTFILE", "KEYFILE", "USERNAME", "PASSWORD",
                                 "PASSWORD_FILE", "RECONNECT_DELAY"}) {
            unsetenv((std::string("VARRO_MQTT_") + name).c_str());
        }
    }

    static std::string pki_;
};

std::string TlsBrokerTest::pki_;

}  // namespace

// A topic the broker already defines keeps its definition, which a broker
// that restarts without persistence gets back with the instance key.
TEST(MqttBroker, ABrokersOwnDefinitionIsKeptAndGivenBackAfterARestart) {
    Broker broker;
    std::string theirs = R"({"topic_name":"mdb.scene","version":"9.0.0"})";
    ASSERT_EQ(std::system(("mosquitto_pub -p " + std::to_string(broker.port()) +
                           " -r -q 1 -t 'mdb.scene/$definition' -m '" + theirs + "'")
                              .c_str()),
              0);
    auto client = connected_client(broker);
    EXPECT_FALSE(client->GetTopic("mdb.scene"));  // not asked: the broker is never waited for
    auto writer = scene_writer(*client);
    {
        Subscriber key(broker, "mdb.scene/$instances/1");
        ASSERT_TRUE(key.wait_for(1));
    }
    EXPECT_TRUE(client->GetTopic("mdb.scene"));
    broker.stop();
    broker.start();
    Subscriber after(broker, "mdb.scene/$definition", {"-t", "mdb.scene/$instances/1"});
    ASSERT_TRUE(after.wait_for(2));
    auto lines = after.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"mdb.scene/$definition " + theirs,
                                               R"(mdb.scene/$instances/1 {"source":"1"})"}));
}

TEST(MqttBroker, ItemsArriveByteForByteAndTheLatestIsRetained) {
    Broker broker;
    auto client = connected_client(broker);
    auto writer = scene_writer(*client);
    Subscriber early(broker, "mdb.scene/$instances/1", {"-t", "mdb.scene/1"});
    ASSERT_TRUE(early.wait_for(1));  // the instance key: subscribed
    std::vector<std::string> items = {R"({"data":"CAA=","source":"1"})",
                                      R"({"data":"CAE=","source":"1"})"};
    for (const auto& item : items) {
        ASSERT_TRUE(writer->WriteData(*TopicData::FromJson(item), std::nullopt));
    }
    ASSERT_TRUE(early.wait_for(3));
    EXPECT_EQ(early.lines(),
              (std::vector<std::string>{R"(mdb.scene/$instances/1 {"source":"1"})",
                                        "mdb.scene/1 " + items[0], "mdb.scene/1 " + items[1]}));
    Subscriber late(broker, "mdb.scene/1");
    ASSERT_TRUE(late.wait_for(1));
    EXPECT_EQ(late.lines(), std::vector<std::string>{"mdb.scene/1 " + items.back()});
}

TEST(MqttReconnection, DelaysDoubleUpToTheBoundAndVaryWithinTheirUpperHalf) {
    mqtt_settings_t settings;
    settings.min_delay = 100ms;
    settings.max_delay = 1000ms;
    EXPECT_EQ(mqtt_settings_reconnect_delay(settings, 0, 0), 50ms);
    EXPECT_EQ(mqtt_settings_reconnect_delay(settings, 0, 0.5), 75ms);
    EXPECT_EQ(mqtt_settings_reconnect_delay(settings, 2, 0), 200ms);
    EXPECT_EQ(mqtt_settings_reconnect_delay(settings, 40, 0), 500ms);
    EXPECT_EQ(mqtt_settings_reconnect_delay(settings, 40, 1), 1000ms);
}

TEST_F(TlsBrokerTest, ItemsReachAVerifiedBrokerThatWantsACertificateAndAPassword) {
    Broker broker(config());
    device(broker);
    auto client = connected();
    auto writer = scene_writer(*client);
    Subscriber received(broker, "mdb.scene/#");
    ASSERT_TRUE(received.wait_for(2));  // the retained definition and instance key
    for (const char* item : {R"({"n":1})", R"({"n":2})"}) {
        ASSERT_TRUE(writer->WriteData(*TopicData::FromJson(item), std::nullopt));
    }
    ASSERT_TRUE(received.wait_for(4));
    expect_topic_and_items(received, {R"({"n":1})", R"({"n":2})"});
}

// Each refusal gives Connect's error and one log line, however often the
// client tries again, and never the password.
TEST_F(TlsBrokerTest, RefusedBrokersAndLoginsAreLoggedOnceWithTheirReason) {
    struct refusal_t {
        std::string cert, cafile;
        std::map<std::string, std::string> overrides;
        std::string reason;
    };
    auto tls = [](const std::string& why) {
        return "TLS with the MQTT broker at %s failed: " + why + "; nothing is sent to it";
    };
    std::vector<refusal_t> refusals = {
        {"server", "other-ca", {}, tls("self-signed certificate in certificate chain")},
        {"expired", "ca", {}, tls("certificate has expired")},
        {"elsewhere", "ca", {}, tls("IP address mismatch")},
        {"server",
         "ca",
         {{"CERTFILE", ""}, {"KEYFILE", ""}},
         tls("error:0A00045C:SSL routines::tlsv13 alert certificate required")},
        {"server",
         "ca",
         {{"PASSWORD_FILE", ""}, {"PASSWORD", "wrong-secret"}},
         "the MQTT broker at %s refused the credentials: Not authorized"}};
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.reason);
        Broker broker(config(refusal.cert));
        device(broker, refusal.cafile);
        for (const auto& [name, value] : refusal.overrides) {
            setenv(("VARRO_MQTT_" + name).c_str(), value.c_str(), 1);
        }
        std::string line = refusal.reason;
        line.replace(line.find("%s"), 2, broker.address());
        CapturedLog log;
        {
            auto client = connected();
            ASSERT_TRUE(log.wait_for(line));
            // The client keeps trying meanwhile.
            EXPECT_TRUE(eventually([&] {
                return occurrences(read_all(broker.dir() + "/log"), "New connection from") >= 3;
            }));
        }
        EXPECT_EQ(log.text(), "<3>varro: " + line + "\n");
    }
}

TEST_F(TlsBrokerTest, ItemsToATopicTheAccessListRefusesAreLoggedOnceAndCounted) {
    Broker broker(config());
    device(broker);
    CapturedLog log;
    {
        auto client = connected();
        auto writer = scene_writer(*client, "mdb.refused");
        Subscriber key(broker, "mdb.refused/$instances/1");
        ASSERT_TRUE(key.wait_for(1));
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(writer->WriteData(*TopicData::FromJson("{}"), std::nullopt));
        }
        ASSERT_TRUE(log.wait_for("refuses items"));
    }
    std::string at = "the MQTT broker at " + broker.address();
    EXPECT_EQ(log.text(), "<6>varro: connected to " + at + "\n<4>varro: " + at +
                              " refuses items on 'mdb.refused/1': Not authorized\n"
                              "<6>varro: left " +
                              at +
                              "; data items dropped: 0 while it was away, 5 refused, 0 beyond "
                              "8388608 bytes awaiting it, 0 above its maximum packet size\n");
}

// A device connected to a TLS broker that the test restarts.
class TlsRestartTest : public TlsBrokerTest {
protected:
    void SetUp() override {
        device(broker);
        client = connected();
        writer = scene_writer(*client);
        Subscriber key(broker, "mdb.scene/$instances/1");
        ASSERT_TRUE(key.wait_for(1));
    }

    Broker broker{config()};
    CapturedLog log;
    std::unique_ptr<Client> client;
    std::unique_ptr<TopicDataWriter> writer;
};

TEST_F(TlsRestartTest, ARestartedBrokerGetsDefinitionsAndKeysAgainAndItemsMeanwhileAreCounted) {
    broker.stop();
    ASSERT_TRUE(log.wait_for("lost the MQTT broker"));
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(writer->WriteData(*TopicData::FromJson(R"({"lost":true})"), std::nullopt));
    }
    broker.start();
    ASSERT_TRUE(log.wait_for("again; 20 data items were dropped while it was away")) << log.text();
    Subscriber received(broker, "mdb.scene/#");
    ASSERT_TRUE(received.wait_for(2));
    std::vector<std::string> items;
    for (int i = 0; i < 10; ++i) {
        items.push_back(R"({"n":)" + std::to_string(i) + "}");
        ASSERT_TRUE(writer->WriteData(*TopicData::FromJson(items.back()), std::nullopt));
    }
    ASSERT_TRUE(received.wait_for(12));
    expect_topic_and_items(received, items);
    EXPECT_EQ(occurrences(log.text(), "<3>"), 0u) << log.text();  // a restart is no TLS error
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

size_t open_descriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        count += entry.is_symlink();
    }
    return count;
}

// The open descriptors once they are down to `bound`, or after 10 s: a
// client that keeps connecting may be caught mid-attempt by one sample, a
// leak never comes back down.
size_t descriptors_down_to(size_t bound) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    size_t open = open_descriptors();
    for (; open > bound && std::chrono::steady_clock::now() < deadline; open = open_descriptors()) {
        std::this_thread::sleep_for(5ms);
    }
    return open;
}

long resident_kib() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

}  // namespace

TEST_F(TlsRestartTest, AHundredReconnectionsLeaveMemoryAndDescriptorsFlat) {
    size_t descriptors = 0;
    long resident = 0;
    for (int i = 1; i <= 100; ++i) {
        broker.stop();
        broker.start();
        ASSERT_TRUE(log.wait_for(" again; ", i));
        EXPECT_TRUE(writer->WriteData(*TopicData::FromJson("{}"), std::nullopt));
        if (i == 10) {
            descriptors = open_descriptors();
            resident = resident_kib();
        }
    }
    EXPECT_LE(descriptors_down_to(descriptors), descriptors);
    // The sanitizers hold freed memory back on purpose.
    if (!SANITIZED) {
        EXPECT_LT(resident_kib() - resident, 512);
    }
}

namespace {

// A broker that misbehaves on purpose, in a process of its own on a
// loopback port: Silent reads and never answers (no TLS handshake, no
// CONNACK); NoAcknowledgement answers CONNECT and SUBSCRIBE, nothing after;
// NoReading answers them and then stops reading the connection.
enum class Misbehaviour { Silent, NoAcknowledgement, NoReading };

class BadBroker {
public:
    explicit BadBroker(Misbehaviour how, int port = 0) : port_(port ? port : free_port()) {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address = loopback(port_);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        listen(listener, 16);
        pid_ = fork();
        if (pid_ == 0) {
            serve(listener, how);
        }
        close(listener);
    }
    ~BadBroker() { stop(); }
    void stop() { end_child(pid_, SIGKILL); }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    [[noreturn]] static void serve(int listener, Misbehaviour how) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        std::map<int, std::string> input;
        for (;;) {
            poll(fds.data(), fds.size(), -1);
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    continue;
                }
                if (i == 0) {
                    fds.push_back({accept(listener, nullptr, nullptr), POLLIN, 0});
                    continue;
                }
                char buffer[65536];
                ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
                if (n <= 0) {
                    input.erase(fds[i].fd);
                    close(fds[i].fd);
                    fds[i].fd = -1;
                } else if (how != Misbehaviour::Silent) {
                    std::string& in = input[fds[i].fd];
                    in.append(buffer, static_cast<size_t>(n));
                    answer(in, fds[i], how);
                }
            }
        }
    }
    // Answers the whole packets in `in`: CONNECT with CONNACK, SUBSCRIBE
    // with SUBACK (QoS 1 granted).
    static void answer(std::string& in, pollfd& fd, Misbehaviour how) {
        for (;;) {
            size_t length = 0, at = 1;
            for (int shift = 0; at < in.size() && at < 5; shift += 7) {
                length |= static_cast<size_t>(in[at] & 0x7f) << shift;
                if (!(in[at++] & 0x80)) {
                    break;
                }
            }
            if (at >= in.size() + 1 || in.size() < at + length || in.size() < 2) {
                return;
            }
            int type = static_cast<unsigned char>(in[0]) >> 4;
            if (type == 1) {
                EXPECT_EQ(write(fd.fd, "\x20\x03\x00\x00\x00", 5), 5);
            } else if (type == 8) {
                char suback[] = {'\x90', 4, in[at], in[at + 1], 0, 1};
                EXPECT_EQ(write(fd.fd, suback, sizeof(suback)), 6);
                if (how == Misbehaviour::NoReading) {
                    fd.events = 0;
                }
            }
            in.erase(0, at + length);
        }
    }

    int port_;
    pid_t pid_ = -1;
};

// An item that says when it was pushed.
void push(TopicDataWriter& writer, int sequence, size_t size = 16) {
    std::string item =
        R"({"n":)" + std::to_string(sequence) + R"(,"pad":")" + std::string(size, 'x') + R"("})";
    ASSERT_TRUE(writer.WriteData(*TopicData::FromJson(item), std::nullopt));
}

// A client that tries again after at most 0.2 s and gives a broker 5 s.
std::unique_ptr<Client> client_for(const std::string& url) {
    setenv("VARRO_MQTT_URL", url.c_str(), 1);
    setenv("VARRO_MQTT_RECONNECT_DELAY", "0.1:0.2", 1);
    setenv("VARRO_MQTT_KEEPALIVE", "5", 1);
    setenv("VARRO_MQTT_MAX_PENDING_BYTES", "1048576", 1);
    auto client = connected();
    for (const char* name : {"URL", "RECONNECT_DELAY", "KEEPALIVE", "MAX_PENDING_BYTES"}) {
        unsetenv((std::string("VARRO_MQTT_") + name).c_str());
    }
    return client;
}

}  // namespace

// Brokers that take the connection and then never answer, never
// acknowledge or never read: registration does not wait for them, each
// says why in one line, and what waits for them stays within its bound in
// bytes across reconnections.
TEST(MisbehavingBrokers, HoldNoMoreThanTheBoundAcrossReconnections) {
    BadBroker silent(Misbehaviour::Silent), unacknowledging(Misbehaviour::NoAcknowledgement),
        deaf(Misbehaviour::NoReading);
    CapturedLog log;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<TopicDataWriter>> writers;
    for (const auto& url : {"mqtts://" + silent.address(), "mqtt://" + silent.address(),
                            "mqtt://" + unacknowledging.address(), "mqtt://" + deaf.address()}) {
        clients.push_back(client_for(url));
        writers.push_back(scene_writer(*clients.back()));
    }
    std::string unanswered = "<4>varro: the MQTT broker at " + silent.address();
    ASSERT_TRUE(log.wait_for(unanswered + " did not answer the TLS handshake within 5 s\n"))
        << log.text();
    ASSERT_TRUE(log.wait_for(unanswered + " took the connection but sent no CONNACK within 5 s\n"))
        << log.text();
    long resident = resident_kib();
    size_t descriptors = open_descriptors();
    // Items of 64 KiB, 100 a second each, until both brokers that took them
    // have been left twice for not answering within the keepalive.
    auto lost = [&](const BadBroker& broker) {
        return occurrences(log.text(), "lost the MQTT broker at " + broker.address() +
                                           " (no answer within the keepalive of 5 s)");
    };
    for (int i = 0; i < 6000 && (lost(unacknowledging) < 2 || lost(deaf) < 2); ++i) {
        for (auto& writer : writers) {
            push(*writer, i, 64 << 10);
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(lost(unacknowledging), 2u);
    EXPECT_GE(lost(deaf), 2u);
    if (!SANITIZED) {
        // At most 1 MiB awaits each broker, held at most twice by libmosquitto.
        EXPECT_LT(resident_kib() - resident, 6 << 10);
    }
    EXPECT_LE(descriptors_down_to(descriptors), descriptors);
    clients.clear();
    EXPECT_EQ(occurrences(log.text(), unanswered + " did not answer the TLS handshake"), 1u);
}

// Items left unacknowledged by a broker that went away and items pushed
// while none was there never reach the broker that takes its place.
TEST(MqttBroker, OnlyItemsPushedAfterAReconnectionReachTheBroker) {
    auto bad = std::make_unique<BadBroker>(Misbehaviour::NoAcknowledgement);
    Broker broker("allow_anonymous true\n", bad->port(), false);
    CapturedLog log;
    auto client = client_for("mqtt://" + broker.address());
    auto writer = scene_writer(*client);
    ASSERT_TRUE(log.wait_for("connected to"));
    for (int i = 0; i < 100; ++i) {
        push(*writer, i);
        std::this_thread::sleep_for(10ms);
    }
    bad.reset();
    ASSERT_TRUE(log.wait_for("lost the MQTT broker"));
    for (int i = 1000; i < 1100; ++i) {
        push(*writer, i);
    }
    broker.start();
    Subscriber received(broker, "mdb.scene/1");
    ASSERT_TRUE(log.wait_for(" again; "));
    for (int i = 2000; i < 3000 && received.lines().size() < 5; ++i) {
        push(*writer, i);
        std::this_thread::sleep_for(10ms);
    }
    auto lines = received.lines();
    ASSERT_GE(lines.size(), 5u);
    for (const auto& line : lines) {
        EXPECT_TRUE(line.starts_with(R"(mdb.scene/1 {"n":2)")) << line;
    }
}

// A broker that starts after the producer gets its topics, keys and items.
TEST(MqttBroker, ABrokerStartedAfterTheProducerIsPublishedTo) {
    Broker broker("allow_anonymous true\n", 0, false);
    auto client = client_for(broker.url());
    auto writer = scene_writer(*client);
    push(*writer, 0);
    broker.start();
    Subscriber received(broker, "mdb.scene/#");
    ASSERT_TRUE(received.wait_for(2));
    push(*writer, 1);
    ASSERT_TRUE(received.wait_for(3));
    expect_topic_and_items(received, {R"({"n":1,"pad":"xxxxxxxxxxxxxxxx"})"});
}

// Items above the broker's maximum packet size are counted, with one line
// per topic, and the others go.
TEST(MqttBroker, ItemsAboveTheBrokersPacketSizeAreCountedWithOneLine) {
    Broker broker("allow_anonymous true\nmax_packet_size 2000\n");
    CapturedLog log;
    {
        auto client = connected_client(broker);
        auto writer = scene_writer(*client);
        Subscriber received(broker, "mdb.scene/1", {"-t", "mdb.scene/$instances/1"});
        ASSERT_TRUE(received.wait_for(1));
        for (int i = 0; i < 5; ++i) {
            push(*writer, i, 3000);
        }
        push(*writer, 5);
        ASSERT_TRUE(received.wait_for(2));
    }
    EXPECT_EQ(occurrences(log.text(),
                          "<4>varro: items on 'mdb.scene/1' of 3027 bytes exceed the "
                          "maximum packet size of the MQTT broker at " +
                              broker.address() + " (2000 bytes)"),
              1u)
        << log.text();
    EXPECT_EQ(occurrences(log.text(), ", 5 above its maximum packet size\n"), 1u);
}

// Mistakes in the settings are named, without the secrets they carry.
TEST(MqttSettings, MistakesAreNamedWithoutSecrets) {
    std::vector<std::string> warnings;
    std::map<std::string, std::string> urls = {
        {"mqtt://radar:s3cret@broker", "must not carry a user name or password"},
        {"mqtt://broker:99999", "port outside 1-65535"},
        {"mqtt://broker:", "empty port"},
        {"mqtt://::1:1883", "IPv6 address in brackets"},
        {"http://broker", "not an mqtt:// or mqtts:// address"}};
    for (const auto& [url, reason] : urls) {
        auto settings = mqtt_settings_from_env(url, "radar", warnings);
        ASSERT_FALSE(settings) << url;
        EXPECT_NE(settings.error().find(reason), std::string::npos) << settings.error();
        EXPECT_EQ(settings.error().find("s3cret"), std::string::npos);
    }
    auto v6 = mqtt_settings_from_env("mqtt://[::1]:1884", "radar", warnings);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(mqtt_settings_address(*v6), "[::1]:1884");

    char file[] = "/tmp/radarscene-password-XXXXXX";
    close(mkstemp(file));
    setenv("VARRO_MQTT_USERNAME", "radar", 1);
    setenv("VARRO_MQTT_PASSWORD_FILE", file, 1);
    EXPECT_EQ(mqtt_settings_from_env("mqtt://broker", "radar", warnings).error(),
              "VARRO_MQTT_PASSWORD_FILE " + std::string(file) + " is empty");
    unlink(file);
    unsetenv("VARRO_MQTT_PASSWORD_FILE");
    unsetenv("VARRO_MQTT_USERNAME");

    setenv("VARRO_MQTT_RECONNECT_DELAY", "0.0001", 1);
    auto fast = mqtt_settings_from_env("mqtt://broker", "radar", warnings);
    unsetenv("VARRO_MQTT_RECONNECT_DELAY");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->min_delay, MQTT_MIN_RECONNECT_DELAY);
    EXPECT_EQ(warnings.size(), 1u);

    // One id per device and name, the same at every start.
    EXPECT_EQ(mqtt_settings_client_id("radar", "machine-a"),
              mqtt_settings_client_id("radar", "machine-a"));
    EXPECT_NE(mqtt_settings_client_id("radar", "machine-a"),
              mqtt_settings_client_id("radar", "machine-b"));
    EXPECT_TRUE(mqtt_settings_client_id("radar", "machine-a").starts_with("radar-"));
}

// Brokers that cannot serve the device are named for what they are, a
// closed port under TLS is no TLS failure, and an IPv6 literal in the URL
// is reached.
TEST(MqttBroker, BrokersThatCannotServeAreNamedInTheLog) {
    int v6_port = free_port(), closed = free_port();
    Broker plain("allow_anonymous true\nlistener " + std::to_string(v6_port) + " ::1\n");
    Broker limited("allow_anonymous true\nmax_qos 0\n");
    std::string v6 = "[::1]:" + std::to_string(v6_port);
    std::map<std::string, std::string> lines = {
        {"mqtts://" + plain.address(),
         "<3>varro: the MQTT broker at " + plain.address() +
             " closed the connection during the TLS handshake; is it a plain MQTT listener (an "
             "mqtt:// URL)?\n"},
        {limited.url(), "<3>varro: the MQTT broker at " + limited.address() +
                            " takes no messages of QoS 1 (its max_qos is 0), which data items "
                            "need; nothing is published to it\n"},
        {"mqtt://" + v6, "<6>varro: connected to the MQTT broker at " + v6 + "\n"},
        {"mqtts://127.0.0.1:" + std::to_string(closed),
         "<4>varro: cannot reach the MQTT broker at 127.0.0.1:" + std::to_string(closed) +
             ": Connection refused\n"}};
    for (const auto& [url, line] : lines) {
        CapturedLog log;
        auto client = client_for(url);
        EXPECT_TRUE(log.wait_for(line)) << log.text();
    }
}
