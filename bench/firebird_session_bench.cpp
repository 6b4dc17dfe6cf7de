// Rows per second inserted through the session layer (one prepared statement, one transaction,
// 100,000 rows) beside the same inserts made straight on the Firebird client API, each on a
// fresh database file, and the ratio of the two.
#include <benchmark/benchmark.h>
#include <ibase.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/firebird_session.h"

namespace fs = std::filesystem;
using namespace platform::fb;

namespace {

// Google Benchmark calls one of three functions, which run one or both insert paths and time them
// by hand. A run builds a ScratchDb, connects, starts the clock, inserts the rows and stops the
// clock after the commit, so connecting and cleaning up stay out of the figure. The rates collect
// in file-level vectors, because a repetition calls its benchmark function afresh, and main takes
// its medians from them at the end. A change to the SQL, the row values or the timed section must
// reach both paths, or the ratio no longer compares like with like.
constexpr int kRows = 100000;
const char *kCreateTable = "create table items (id integer, title varchar(100), created timestamp)";
const char *kInsert = "insert into items (id, title, created) values (?, ?, ?)";

std::vector<double> layerRates, rawRates;

std::string title(int i) {
    return "Article number " + std::to_string(i) + " of the benchmark feed";
}

struct ScratchDb {
    std::string dir;
    std::string path;
    ScratchDb() {
        // mkdtemp needs a name ending in six X characters and overwrites them in place, hence a
        // writable string whose changed value becomes dir.
        std::string templ = (fs::temp_directory_path() / "nyrvo-bench-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp");
        dir = templ;
        path = dir + "/bench.fdb";
        Database db;
        db.setFileName(path);
        db.create();
        Transaction tr(&db);
        tr.start();
        Query q(&tr);
        q.sql().add(kCreateTable);
        q.execute();
        tr.commit();
    }
    ~ScratchDb() {
        std::error_code ec;
        // This overload reports failure through ec; an exception leaving a destructor would end
        // the process.
        fs::remove_all(dir, ec);
    }
};

void check(const ISC_STATUS *st) {
    // A status vector signals an error when its first element is 1 and its second is nonzero.
    // fb_interpret advances the pointer it is given, so it gets a copy, and one call yields the
    // first message.
    if (st[0] == 1 && st[1]) {
        char buf[512];
        const ISC_STATUS *p = st;
        fb_interpret(buf, sizeof buf, &p);
        throw std::runtime_error(buf);
    }
}

// Each run makes a fresh file first (not timed) and returns the rows per second of the inserts
// and the commit.
double runThroughSessionLayer() {
    {
        {
            // Declared first so that it is destroyed last: the directory goes after q, tr and db.
            ScratchDb scratch;
            Database db;
            db.setFileName(scratch.path);
            db.open();
            auto start = std::chrono::steady_clock::now();
            Transaction tr(&db);
            tr.start();
            Query q(&tr);
            q.sql().add(kInsert);
            q.prepare();
            for (int i = 0; i < kRows; ++i) {
                q.setParamInt(0, i);
                q.setParamString(1, title(i));
                // One second per row from day 45000: row 86400 gives 45001.0, so the rows spread
                // over two days.
                q.setParamDateTime(2, 45000.0 + i / 86400.0);
                q.execute();
            }
            tr.commit();
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            q.unprepare();
            db.close();
            return kRows / secs;
        }
    }
}

double runStraightOnFirebirdApi() {
    {
        {
            ScratchDb scratch;
            ISC_STATUS_ARRAY st;
            isc_db_handle db = 0;
            char dpb[64];
            int n = 0;
            // The parameter block is a version byte, then items of tag, length byte and
            // unterminated text. The lengths must match the copied text: 1 + (2 + 6) + (2 + 4)
            // gives n = 15.
            dpb[n++] = isc_dpb_version1;
            dpb[n++] = isc_dpb_user_name;
            dpb[n++] = 6;
            std::memcpy(dpb + n, "SYSDBA", 6);
            n += 6;
            dpb[n++] = isc_dpb_lc_ctype;
            dpb[n++] = 4;
            std::memcpy(dpb + n, "UTF8", 4);
            n += 4;
            isc_attach_database(st, 0, scratch.path.c_str(), &db, static_cast<short>(n), dpb);
            check(st);
            auto start = std::chrono::steady_clock::now();
            isc_tr_handle tr = 0;
            static char tpb[] = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_wait, isc_tpb_write};
            isc_start_transaction(st, &tr, 1, &db, static_cast<unsigned short>(sizeof tpb), tpb);
            check(st);
            isc_stmt_handle stmt = 0;
            isc_dsql_allocate_statement(st, &db, &stmt);
            check(st);
            isc_dsql_prepare(st, &tr, &stmt, 0, kInsert, 3, nullptr);
            check(st);
            auto *in = static_cast<XSQLDA *>(std::calloc(1, XSQLDA_LENGTH(3)));
            in->version = SQLDA_VERSION1;
            in->sqln = 3;
            in->sqld = 3;
            ISC_LONG id = 0;
            // Layout of a VARYING value: a two-byte length directly followed by the text, without
            // a terminator. The sqllen of 400 counts the text alone.
            struct {
                unsigned short len;
                char text[400]; // as described: 100 characters of UTF8
            } text{};
            ISC_TIMESTAMP ts{};
            short ind[3] = {0, 0, 0};
            // The low bit marks a parameter as nullable, which makes the API read its sqlind; an
            // indicator of 0 means not null.
            in->sqlvar[0].sqltype = SQL_LONG | 1;
            in->sqlvar[0].sqllen = 4;
            in->sqlvar[0].sqldata = reinterpret_cast<char *>(&id);
            in->sqlvar[1].sqltype = SQL_VARYING | 1;
            in->sqlvar[1].sqllen = 400;
            in->sqlvar[1].sqlsubtype = 4;
            in->sqlvar[1].sqldata = reinterpret_cast<char *>(&text);
            in->sqlvar[2].sqltype = SQL_TIMESTAMP | 1;
            in->sqlvar[2].sqllen = 8;
            in->sqlvar[2].sqldata = reinterpret_cast<char *>(&ts);
            for (int k = 0; k < 3; ++k)
                in->sqlvar[k].sqlind = &ind[k];
            // The descriptor holds the addresses of id, text and ts, so overwriting these
            // variables is enough to pass the next row.
            for (int i = 0; i < kRows; ++i) {
                id = i;
                std::string t = title(i);
                text.len = static_cast<unsigned short>(t.size());
                // The longest title, for i = 99999, has 42 bytes, well within the 400; check this
                // again if title() changes.
                std::memcpy(text.text, t.data(), t.size());
                double dt = 45000.0 + i / 86400.0;
                // ISC_DATE counts from 17 November 1858, which is 15018 days before day 0 of the
                // double, 30 December 1899: 45000 becomes 60018.
                ts.timestamp_date = static_cast<ISC_DATE>(dt) + 15018;
                // The day's fraction becomes units of 1/10000 second, 864000000 a day. Adding 0.5
                // rounds to the nearest, so i = 1 gives 10000 even if the double falls slightly
                // short.
                ts.timestamp_time = static_cast<ISC_TIME>((dt - static_cast<int>(dt)) * 864000000.0 + 0.5);
                if (isc_dsql_execute(st, &tr, &stmt, 3, in))
                    check(st);
            }
            isc_commit_transaction(st, &tr);
            check(st);
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            isc_dsql_free_statement(st, &stmt, DSQL_drop);
            std::free(in);
            isc_detach_database(st, &db);
            return kRows / secs;
        }
    }
}

void report(benchmark::State &state, std::vector<double> &rates, double rate) {
    rates.push_back(rate);
    // Manual timing wants a duration, so the rate is turned back into seconds: 50000 rows/s gives
    // 2 s.
    state.SetIterationTime(kRows / rate);
    state.counters["rows/s"] = rate;
}

void BM_InsertStraightOnFirebirdApi(benchmark::State &state) {
    for (auto _ : state)
        report(state, rawRates, runStraightOnFirebirdApi());
}

void BM_InsertThroughSessionLayer(benchmark::State &state) {
    for (auto _ : state)
        report(state, layerRates, runThroughSessionLayer());
}

// Pairs run back to back keep drifts of the machine (other load, caches) out of the ratio.
std::vector<double> pairRatios;
void BM_AlternatingPairs(benchmark::State &state) {
    for (auto _ : state) {
        // Either may go first, so that neither always finds the caches warmed by the other.
        bool rawFirst = pairRatios.size() % 2 == 0;
        double raw = 0, layer = 0;
        if (rawFirst)
            raw = runStraightOnFirebirdApi();
        layer = runThroughSessionLayer();
        if (!rawFirst)
            raw = runStraightOnFirebirdApi();
        // Paired runs also feed the overall medians, so without a filter either path has 3 + 8 =
        // 11 rates.
        rawRates.push_back(raw);
        layerRates.push_back(layer);
        pairRatios.push_back(layer / raw);
        state.SetIterationTime(kRows / raw + kRows / layer);
        state.counters["layer/raw"] = layer / raw;
    }
}

BENCHMARK(BM_InsertStraightOnFirebirdApi)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertThroughSessionLayer)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlternatingPairs)->Iterations(1)->Repetitions(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sorts a copy, so the caller's run order stays. An even count yields the upper middle value, for
// eight ratios the fifth; an empty vector yields 0, which main uses to skip output after a
// filtered run.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double layer = median(layerRates), raw = median(rawRates), ratio = median(pairRatios);
    if (layer > 0 && raw > 0) {
        std::printf("\nInserts of %d rows in one transaction, median of %zu runs each:\n", kRows,
                    layerRates.size());
        std::printf("  straight on the Firebird API: %10.0f rows/s\n", raw);
        std::printf("  through the session layer:    %10.0f rows/s\n", layer);
        std::printf("  layer / raw: %.3f\n", layer / raw);
    }
    // These are rates, so below 1 means the layer is slower: 0.95 prints as 5.0% overhead, 1.02 as
    // -2.0%.
    if (ratio > 0)
        std::printf("  median of %zu back-to-back pairs, layer / raw: %.3f (overhead %.1f%%)\n",
                    pairRatios.size(), ratio, (1.0 - ratio) * 100.0);
    return 0;
}
