/*
 * Maps each stored record type to its named fields through constant tables, one row for each
 * field, pairing a key with a pointer to the struct member. The rows only describe: code that
 * reads, writes or answers a record walks the table it gets from the accessors at the end, so one
 * row serves both the stored form and the JSON answer. Modifiers on a row mark the text kept as
 * the file's body and the places where a form departs from the plain one. The history of an asset
 * fits no plain row, so a codec of four functions handles it and itself uses another table for its
 * answer.
 */
#include "filestore/fields.h"

#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/scenes.h"
#include "filestore/snapshots.h"
#include "filestore/volumes.h"
#include "util/log.h"

namespace filestore::fields {

namespace {

// ---------------------------------------------------------------- novel

using N = Novel;
// The description is the body of "meta.md"; the answer gives the tags as one text and leaves
// out the counts kept by the statistics and the volume order.
constexpr Field<N> kNovel[] = {
    Text("id", &N::id),
    Text("title", &N::title),
    Text("description", &N::description).Body(),
    Text("writing_style_reference", &N::writing_style_reference),
    Text("genre", &N::genre),
    TextList("tags", &N::tags).InAnswer(Show::kJoined),
    Text("novel_type", &N::novel_type),
    Int("target_words", &N::target_words),
    Int("words_per_chapter", &N::words_per_chapter),
    Int("chapter_count", &N::chapter_count),
    Int("actual_chapter_count", &N::actual_chapter_count).InAnswer(Show::kOmit),
    Int("actual_word_count", &N::actual_word_count).InAnswer(Show::kOmit),
    Bool("use_volumes", &N::use_volumes),
    TextList("volume_orders", &N::volume_orders).InAnswer(Show::kOmit),
    Text("status", &N::status),
    Bool("auto_learn_style", &N::auto_learn_style),
    Time("created_at", &N::created_at),
    Time("updated_at", &N::updated_at),
};

// ---------------------------------------------------------------- volume

using V = Volume;
// The chapter order is stored with the volume but left out of its answer, just as the novel's
// table does with its volume order. Removing that modifier would change what callers receive, not
// what is stored.
constexpr Field<V> kVolume[] = {
    Text("id", &V::id),
    Text("novel_id", &V::novel_id),
    Int("volume_num", &V::volume_num),
    Text("title", &V::title),
    Text("description", &V::description).Body(),
    TextList("chapter_orders", &V::chapter_orders).InAnswer(Show::kOmit),
    Time("created_at", &V::created_at),
    Time("updated_at", &V::updated_at),
};

// ---------------------------------------------------------------- chapter

using C = Chapter;
// The text is the body of "content.md". The answer gives "" for a missing draft time, null for
// no assets, and leaves out the scene links.
constexpr Field<C> kChapter[] = {
    Text("id", &C::id),
    Text("novel_id", &C::novel_id),
    Text("volume_id", &C::volume_id),
    Text("title", &C::title),
    Text("content", &C::content).Body(),
    Text("summary", &C::summary),
    Text("draft", &C::draft),
    Time("draft_updated_at", &C::draft_updated_at).InAnswer(Show::kEmptyWhenZero),
    Int("word_count", &C::word_count),
    Int("index", &C::index),
    Text("status", &C::status),
    Text("outline_summary", &C::outline_summary),
    Text("outline_core_event", &C::outline_core_event),
    Text("outline_scene_breakdown", &C::outline_scene_breakdown),
    Text("outline_hook", &C::outline_hook),
    Text("outline_pacing", &C::outline_pacing),
    Text("outline_volume_name", &C::outline_volume_name),
    TextList("asset_ids", &C::asset_ids).InAnswer(Show::kNullWhenEmpty),
    TextList("scene_ids", &C::scene_ids).InAnswer(Show::kOmit),
    QuestList("quest_progress", &C::quest_progress),
    Time("created_at", &C::created_at),
    Time("updated_at", &C::updated_at),
};

// ---------------------------------------------------------------- asset

using H = HistoricalIndex;
// Describes one history entry as it appears inside an asset's answer; the history codec below
// walks it for each entry. The creation time asks for the nano form in both places, as the detail
// record's does, while the other tables leave their times in the default form.
constexpr Field<H> kHistoricalIndex[] = {
    Text("chapter_id", &H::chapter_id),
    Text("chapter_title", &H::chapter_title),
    Text("summary", &H::summary),
    Text("detail_path", &H::detail_path),
    Time("created_at", &H::created_at).InBoth(Show::kNano),
};

using A = Asset;

// The history entries stand in the front matter as one text of their own layout.
constexpr Codec<A> kHistoryCodec{
    [](const A& a, FrontMatter& fm) {
      // An empty history sets no key at all, so the front matter of an asset without entries
      // doesn't mention it. The reading function below relies on this and takes an empty text as
      // no history.
      if (!a.historical_indexes.empty())
        fm["historical_indexes"] = EncodeHistoricalIndexes(a.historical_indexes);
    },
    [](FrontMatter& fm, A& a) {
      // Cleared before anything can return, so an asset object that already held entries never
      // keeps them when the text is empty or can't be decoded.
      a.historical_indexes.clear();
      std::string history = TakeText(fm, "historical_indexes");
      // No history is the ordinary case, not a failure: it ends here without calling the decoder
      // and without a log line.
      if (history.empty()) return;
      auto list = DecodeHistoricalIndexes(history);
      // A history that can't be decoded doesn't stop the asset from loading. The function gives no
      // result to its caller, so the list just stays empty, as cleared above, and the log line is
      // the only trace of the failure.
      if (list) {
        a.historical_indexes = std::move(*list);
      } else {
        util::Logf("[parseAsset] 解析历史记录索引失败: {}", list.error().message);
      }
    },
    [](const A& a) { return a.historical_indexes.empty(); },
    [](const A& a) {
      // Started explicitly as an array, so the value built here is a list even before the first
      // entry is added. The null shown for an empty history comes from the row's own setting, not
      // from this function.
      util::json::Ordered list = util::json::Ordered::array();
      // Entries keep their stored order, and each is rendered through its own table in the answer
      // form: two entries give an array of two objects. A row added to that table therefore shows
      // up in asset answers too.
      for (const auto& h : a.historical_indexes)
        list.push_back(ToJSON(HistoricalIndexFields(), h, Form::kAnswer));
      return list;
    },
};

// The content is the body of the file.
constexpr Field<A> kAsset[] = {
    Text("id", &A::id),
    Text("novel_id", &A::novel_id),
    Text("type", &A::type),
    Text("name", &A::name),
    Text("sub_type", &A::sub_type),
    Text("age", &A::age),
    Text("gender", &A::gender),
    Text("background", &A::background),
    Text("ability", &A::ability),
    Text("relations", &A::relations),
    Bool("is_family_founder", &A::is_family_founder),
    Text("description", &A::description),
    Text("dialogue_reference", &A::dialogue_reference),
    Text("location", &A::location),
    Text("purpose", &A::purpose),
    Text("foreshadowing", &A::foreshadowing),
    Text("resolution", &A::resolution),
    Text("related_chapters", &A::related_chapters),
    Text("content", &A::content).Body(),
    Text("current_status", &A::current_status),
    Custom("historical_indexes", &kHistoryCodec).InBoth(Show::kNullWhenEmpty),
    Int("appear_chapter", &A::appear_chapter),
    Int("end_chapter", &A::end_chapter),
    Bool("is_active", &A::is_active).DefaultTrue(),
    Int("invalid_chapter", &A::invalid_chapter),
    Time("created_at", &A::created_at),
    Time("updated_at", &A::updated_at),
};

using D = HistoricalDetail;
// The detail is the body of the file.
constexpr Field<D> kHistoricalDetail[] = {
    Text("chapter_id", &D::chapter_id), Text("chapter_title", &D::chapter_title),
    Text("asset_id", &D::asset_id),     Text("summary", &D::summary),
    Text("detail", &D::detail).Body(),  Time("created_at", &D::created_at).InBoth(Show::kNano),
};

// ---------------------------------------------------------------- scene

using S = Scene;
// The content is the body of the file; lists the scene does not hold are answered as null.
constexpr Field<S> kScene[] = {
    Text("id", &S::id),
    Text("novel_id", &S::novel_id),
    Text("title", &S::title),
    Int("index", &S::index),
    TextList("character_ids", &S::character_ids).InBoth(Show::kNullWhenEmpty),
    TextList("location_ids", &S::location_ids).InBoth(Show::kNullWhenEmpty),
    TextList("faction_ids", &S::faction_ids).InBoth(Show::kNullWhenEmpty),
    TextList("quest_ids", &S::quest_ids).InBoth(Show::kNullWhenEmpty),
    TextList("item_ids", &S::item_ids).InBoth(Show::kNullWhenEmpty),
    Text("content", &S::content).Body(),
    TextList("used_in_chapters", &S::used_in_chapters).InBoth(Show::kNullWhenEmpty),
    TextList("tags", &S::tags).InBoth(Show::kNullWhenEmpty),
    Time("created_at", &S::created_at),
    Time("updated_at", &S::updated_at),
};

// ---------------------------------------------------------------- snapshot

using P = ChapterSnapshot;
// The text is the body of the file.
constexpr Field<P> kSnapshot[] = {
    Text("id", &P::id),
    Text("chapter_id", &P::chapter_id),
    Text("content", &P::content).Body(),
    Int("word_count", &P::word_count),
    Time("created_at", &P::created_at),
};

}  // namespace

// The tables sit in the unnamed namespace, so these accessors are the way other sources reach
// them. The arrays are constants with static storage, so what is returned can refer to their rows
// for the whole run of the program.
Table<Novel> NovelFields() { return kNovel; }
Table<Volume> VolumeFields() { return kVolume; }
Table<Chapter> ChapterFields() { return kChapter; }
// The one table with a custom row. That row holds the address of the history codec, which must
// stay a namespace-level constant so that the pointer remains valid.
Table<Asset> AssetFields() { return kAsset; }
// Also called by the history codec above, which can use it before this definition because the
// header declares it.
Table<HistoricalIndex> HistoricalIndexFields() { return kHistoricalIndex; }
Table<HistoricalDetail> HistoricalDetailFields() { return kHistoricalDetail; }
// Empty lists in this table become null in both forms, unlike the chapter's asset list, which does
// so only in the answer.
Table<Scene> SceneFields() { return kScene; }
Table<ChapterSnapshot> SnapshotFields() { return kSnapshot; }

}  // namespace filestore::fields
