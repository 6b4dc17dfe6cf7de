// Rating and duplicate grouping of 1,000 headlines of a date-grouped list, the message loop run once
// per row as the program does. Baseline from the same run: the full edit-distance table of every
// pair (what grouping costs without the length test, the band and the row cut-off).
#include "main/attention.h"

#include <QApplication>
#include <QStandardItemModel>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kelpo_BaseClasses.h"

namespace {

const std::vector<std::string> kSubjects = {
    "Storm",         "Parliament",  "Central bank", "Prime minister", "City council",  "Tech giant",
    "Researchers",   "Police",      "Markets",      "Oil prices",     "Union leaders", "Health officials",
    "Football club", "Airline",     "Court",        "Scientists",     "Regulators",    "Carmaker",
    "Film festival", "Energy firm", "Teachers",     "Farmers",        "Astronomers",   "Hospital"};
const std::vector<std::string> kVerbs = {
    "approves", "rejects", "warns of",  "unveils", "delays",  "investigates", "plans",      "backs",
    "cuts",     "raises",  "announces", "faces",   "expands", "suspends",     "celebrates", "questions"};
const std::vector<std::string> kObjects = {
    "new budget",         "rate increase",  "flood defences",  "electric cars",    "housing plan",
    "data privacy rules", "record profits", "strike action",   "vaccine rollout",  "coastal evacuation",
    "merger talks",       "school reforms", "water shortages", "satellite launch", "ticket prices",
    "tax changes",        "job cuts",       "climate targets", "security breach",  "trade deal"};
const std::vector<std::string> kTails = {"",
                                         " after talks",
                                         " amid protests",
                                         " for 2027",
                                         " in the north",
                                         " despite criticism",
                                         " as demand grows",
                                         " &amp; more",
                                         " &#8211; report",
                                         " (update)"};

std::string pick(std::mt19937 &random, const std::vector<std::string> &from) {
    return from[random() % from.size()];
}

// 1,000 headlines; about one in six repeats an earlier story with a small change, as another feed
// would carry it.
std::vector<std::string> headlines() {
    std::mt19937 random(1000);
    std::vector<std::string> titles;
    while (titles.size() < 1000) {
        if (titles.size() > 20 && random() % 6 == 0) {
            std::string t = titles[random() % titles.size()];
            switch (random() % 4) {
            case 0:
                t += "s";
                break;
            case 1:
                t = "Update: " + t;
                break;
            case 2:
                if (const size_t at = t.find(' '); at != std::string::npos)
                    t.erase(at, 1);
                break;
            default:
                t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
            }
            titles.push_back(t);
            continue;
        }
        titles.push_back(pick(random, kSubjects) + " " + pick(random, kVerbs) + " " + pick(random, kObjects) +
                         pick(random, kTails));
    }
    return titles;
}

// The list: eight date groups, their articles under them.
class TreeList : public TDuplicateList {
public:
    QStandardItemModel model;
    int64_t stamp = -1;
    QString status;

    explicit TreeList(const std::vector<std::string> &titles) {
        QStandardItem *group = nullptr;
        for (size_t i = 0; i < titles.size(); ++i) {
            if (i % 125 == 0) {
                group = new QStandardItem(QStringLiteral("Group"));
                group->setData(0, Qt::UserRole);
                model.appendRow(group);
            }
            auto *item = new QStandardItem(QString::fromStdString(titles[i]));
            item->setData(1, Qt::UserRole);
            group->appendRow(item);
        }
    }
    static QStandardItem *item(Row row) { return static_cast<QStandardItem *>(row); }
    QStandardItem *parentOf(QStandardItem *i) const {
        return i->parent() ? i->parent() : model.invisibleRootItem();
    }
    Row FirstChild(Row parent) override {
        QStandardItem *p = parent ? item(parent) : model.invisibleRootItem();
        return p->rowCount() > 0 ? p->child(0) : nullptr;
    }
    Row NextSibling(Row row) override {
        QStandardItem *p = parentOf(item(row));
        const int next = item(row)->row() + 1;
        return next < p->rowCount() ? p->child(next) : nullptr;
    }
    Row ParentRow(Row row) override { return item(row)->parent(); }
    bool IsArticleRow(Row row) override { return item(row)->data(Qt::UserRole).toInt() == 1; }
    std::string RowTitle(Row row) override { return item(row)->text().toStdString(); }
    void MoveToLastChild(Row row, Row parent) override {
        const QList<QStandardItem *> taken = parentOf(item(row))->takeRow(item(row)->row());
        item(parent)->appendRow(taken);
    }
    void DeleteRow(Row row) override { parentOf(item(row))->removeRow(item(row)->row()); }
    void ProcessMessages() override { QApplication::processEvents(); }
    int64_t DuplicateStamp() override { return stamp; }
    void SetDuplicateStamp(int64_t value) override { stamp = value; }
    void AppendStatusText(const QString &text) override { status += text; }
};

// Model articles without a database: what the filter fetch hands over.
class ModelArticles : public kelpo::TArticles {
public:
    ModelArticles() : kelpo::TArticles(nullptr, -1) {}
    void add(int32_t id, int32_t feedId, const std::string &title) {
        auto article = std::make_unique<kelpo::TArticleProperty>(this, id);
        article->FeedId = feedId;
        article->Title = title;
        FItems.push_back(std::move(article));
    }
};

void BM_GroupDuplicates(benchmark::State &state) {
    const auto titles = headlines();
    TAttention attention(nullptr);
    int grouped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TreeList list(titles);
        state.ResumeTiming();
        attention.action_discoverrelatedExecute(list);
        state.PauseTiming();
        grouped = list.status.section(' ', 2, 2).toInt();
        state.ResumeTiming();
    }
    state.counters["duplicates"] = grouped;
}
BENCHMARK(BM_GroupDuplicates)->Unit(benchmark::kMillisecond);

void BM_RateHeadlines(benchmark::State &state) {
    const auto titles = headlines();
    TAttention attention(nullptr);
    ModelArticles model;
    for (int i = 0; i < 300; ++i) // the starred and archived articles
        model.add(i + 1, i % 12, titles[static_cast<size_t>(i) * 3]);
    attention.tokenize(model, attention.FAttentionData);
    double sum = 0;
    for (auto _ : state) {
        std::string explanation;
        for (size_t i = 0; i < titles.size(); ++i)
            sum += attention.attention_calculate_rating(titles[i], static_cast<int32_t>(i % 20), explanation);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["stems"] = static_cast<double>(attention.FAttentionData.Words.size());
}
BENCHMARK(BM_RateHeadlines)->Unit(benchmark::kMillisecond);

int fullTable(const std::u16string &a, const std::u16string &b) {
    std::vector<int> previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        previous[j] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<int>(i);
        for (size_t j = 1; j <= b.size(); ++j)
            current[j] = functions::MinOf3(previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), previous[j] + 1,
                                           current[j - 1] + 1);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

void BM_Baseline_FullTableEveryPair(benchmark::State &state) {
    std::vector<std::u16string> titles;
    for (const auto &t : headlines())
        titles.push_back(QString::fromStdString(t).toStdU16String());
    for (auto _ : state) {
        int near = 0;
        for (size_t i = 0; i < titles.size(); ++i)
            for (size_t j = i + 1; j < titles.size(); ++j) {
                const int mean = static_cast<int>((titles[i].size() + titles[j].size()) / 2);
                near += fullTable(titles[i], titles[j]) < 0.2 * mean;
            }
        benchmark::DoNotOptimize(near);
    }
}
BENCHMARK(BM_Baseline_FullTableEveryPair)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
