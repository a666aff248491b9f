// One update-feed check (the download, then the verification on the pool's
// worker thread), then a look at what OpenSSL still keeps for that thread.
//   korvalith_feed_check_probe
// Every OpenSSL allocation goes through counting functions installed before
// OpenSSL's first use. The pool has one thread; once the check has ended, a
// task on that thread ends OpenSSL's state for it and counts what that frees.
// Prints "freed <count>" (0: the check left nothing behind). Exit status 0,
// or 3 with a line on standard error when the check itself failed.
#include "agent/core/UpdateFeed.h"
#include "tests/fakes/TestFeedSigner.h"
#include "tests/fakes/signing-service/FakeHttpServer.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <openssl/crypto.h>
#include <qcoro/qcorotask.h>

namespace {

using namespace std::chrono_literals;

thread_local bool watching = false;
thread_local std::size_t freedWhileWatching = 0;

void* allocate(std::size_t size, const char*, int) { return std::malloc(size); }
void* reallocate(void* block, std::size_t size, const char*, int) { return std::realloc(block, size); }
void release(void* block, const char*, int) {
    if (block && watching) ++freedWhileWatching;
    std::free(block);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!CRYPTO_set_mem_functions(allocate, reallocate, release)) {
        std::fputs("OpenSSL allocated before main\n", stderr);
        return 2;
    }
    QCoreApplication app(argc, argv);
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    const TestFeedSigner signer;
    const QByteArray feed = signer.sign(TestFeedSigner::document(
        {{QStringLiteral("110"), QStringLiteral("1.1"), {}, {}, QStringLiteral("https://example.org/k.tar.xz")}}));
    fakes::FakeHttpServer server([&](const fakes::HttpRequest&) { return fakes::HttpResponse::text(200, feed); });
    if (!server.listen()) return 2;

    const updatefeed::Settings settings{QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(server.port())),
                                        signer.publicKey()};
    std::function<qsizetype(const QList<UpdatePolicy::Item>&)> count = [](const QList<UpdatePolicy::Item>& items) {
        return items.size();
    };
    auto reading = updatefeed::read<qsizetype>(settings, platform::network::Deadlines{10s, 10s, {}},
                                               platform::Clock::system(), std::move(count));
    const auto outcome = QCoro::waitFor(std::move(reading));
    if (outcome.verdict != 1) {
        std::fprintf(stderr, "the check failed: %s\n", qPrintable(outcome.error));
        return 3;
    }
    // Started on the pool itself: a future's wait may run a task that has not
    // started yet on the waiting thread instead.
    std::promise<std::size_t> counted;
    QThreadPool::globalInstance()->start([&counted] {
        watching = true;
        OPENSSL_thread_stop();
        watching = false;
        counted.set_value(freedWhileWatching);
    });
    const std::size_t freed = counted.get_future().get();
    std::printf("freed %zu\n", freed);
    return 0;
}
