// eventPipeline.cpp - the event pipeline of the opcode: steps 1 to 6, from
// the event's user to the record of the first selected row and its store.
#include <algorithm>
#include <cstring>
#include <span>

#include "FmEvent.h"
#include "compactConstraints.h"
#include "constraint_ops.h"
#include "database.h"
#include "dry_run.h"
#include "module_log.h"
#include "module_state.h"
#include "preparedConstraints.h"
#include "printed_lines.h"
#include "rule_cells.h"
#include "trace.h"

namespace {

// The pipeline's messages and error sites name FmEvent.cpp, the unit of the
// opcode they belong to: the log's readers and the host's error report know
// the opcode's messages by that name. The lines are this file's.
constexpr const char kLogUnit[] = "FmEvent.cpp";
// The item vector into which step 2 splits the event POID's text.
constexpr std::size_t kEventItems = 4;
constexpr std::size_t kEventItemSize = 255;

using qv::Decision;
using qv::Outcome;
using qv::PipelineObserver;
using qv::internal::state;

// What one call's steps share: the event, the rule table and the selection
// vector.
struct PipelineRun {
    const pin_flist_t* flist;
    int32_t ctxHandle;
    pin_errbuf_t* ebufp;
    PipelineObserver* observer;
    qv::RuleTableView rules;
    std::span<int> results;
    std::span<const qv::PreparedSet> constraintSets;
    // The same sets in compact form, row for row, and the caches of their
    // decisions in this event's generation.
    const qv::CompactConstraints& compactSets;
    qv::EventCaches& caches;
    std::span<const int32_t> actionArrays;
    std::span<const std::size_t> classLengths;
    // One past the last row that step 3 selected: steps only drop rows, so
    // the steps after it look no further.
    int selectedEnd = 0;

    const char* cell(int row, int c) const { return rules.table.cell(row, c).c_str(); }
    // Whether the row is still selected; rows are below kTableRows, within
    // the selection vector.
    bool selected(int row) const { return results[static_cast<std::size_t>(row)] != 0; }
    static_assert(qv::kTableRows <= qv::kSelectionVectorSize);

    // Tells the observer, if there is one; a dropped row is cleared.
    void judge(const qv::RowVerdict& verdict) const {
        if (!verdict.kept) results[static_cast<std::size_t>(verdict.row)] = 0;
        if (observer) {
            // Whatever the observer writes comes after the lines printed so far.
            qv::flushPrintedLines();
            observer->rowJudged(verdict);
        }
    }
    void drop(int step, int row, qv::RowReason reason) const {
        judge({.step = step, .row = row, .reason = reason, .kept = false});
    }
    void keep(int step, int row, qv::RowReason reason) const {
        judge({.step = step, .row = row, .reason = reason, .kept = true});
    }
    void logSelection() const {
        QV_LOG_DUMP(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, [this](qv::TextRef buffer) {
            sprintSelectedLines(buffer, results, rules.rowCount);
        });
    }
};

// poidToString, and a level-1 line when the conversion itself failed: the
// POID's text does not fit the 302 characters of its buffer. The failure
// stays in the error buffer for the host, as every conversion failure does;
// an error that was already pending is not reported again.
void convertPoid(const PipelineRun& run, qv::PoidText& text, const poid_t* poid, const char* whose,
                 const char* consequence) {
    bool pending = PIN_ERR_IS_ERR(run.ebufp);
    poidToString(text, poid, run.ebufp);
    if (pending || !PIN_ERR_IS_ERR(run.ebufp)) return;
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
           "ERROR : the text of the %s POID does not fit its %zu characters; %s, and the "
           "error is left for the host.",
           whose, qv::kPoidTextSize - 1, consequence);
}

// Reads a POID field the call cannot go on without; null (the flist logged
// with failureText, the error left for the host) when it is missing.
const poid_t* requiredPoid(const PipelineRun& run, pin_fld_num_t field, const char* failureText) {
    QV_MARK(run.ebufp);
    auto* poid = static_cast<const poid_t*>(pini_flist_get(run.flist, field, 0, 0, 0, run.ebufp));
    if (!PIN_ERR_IS_ERR(run.ebufp)) return poid;
    pin_log_flist(PIN_ERR_LEVEL_ERROR, failureText, QV_SITE, run.flist);
    return nullptr;
}

// Step 1: false when the call ends here (user POID missing, or the
// integration's own user made the event).
bool stepUser(const PipelineRun& run, Decision& decision) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 1*************\nThe user id.");
    const poid_t* user = requiredPoid(
        run, PIN_FLD_USERID, "do_custom_opcode cannot retrieve the PIN_FLD_USERID in input flist");
    if (user == nullptr) {
        decision.outcome = Outcome::MissingUser;
        return false;
    }
    pin_log_poid(PIN_ERR_LEVEL_DEBUG, "do_custom_opcode : PIN_FLD_USERID found.", QV_SITE, user);
    qv::PoidText userText(qv::kUnfilled);
    qv::PoidText userShort(qv::kUnfilled);
    convertPoid(run, userText, user, "user", "the event is not examined");
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "trace1");
    substringPoid(userShort, userText.c_str());
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "trace2");
    const char* ownUser = state().quorvaneId;
    if (ownUser != nullptr && equalString(userShort.c_str(), ownUser)) {
        decision.outcome = Outcome::OwnUser;
        return false;
    }
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "trace3");
    return true;
}

// Step 2: the event's storable class; false when the event POID is missing.
bool stepEvent(const PipelineRun& run, qv::PoidText& eventClass, Decision& decision) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 2*************\nGet the event.");
    const poid_t* event = requiredPoid(
        run, PIN_FLD_POID, "do_custom_opcode cannot retrieve the PIN_FLD_POID in input flist");
    if (event == nullptr) {
        decision.outcome = Outcome::MissingEvent;
        return false;
    }
    convertPoid(run, eventClass, event, "event", "its storable class is read as empty");
    {
        qv::FixedStringVector<kEventItems, kEventItemSize> items(qv::kUnfilled);
        int count = 0;
        splitTheLine(items.ref(), eventClass.c_str(), ' ', &count);
        eventClass.ref().assign(count > 1 ? items[1] : "");
    }
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
           "do_custom_opcode : storable class of the event = |%s|\n", eventClass.c_str());
    return true;
}

// Step 3: select the rows of the event's class; one past the last row
// selected (0: none).
int stepSelectByClass(const PipelineRun& run, const char* eventClass) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 3*************\nfilter on the event name.");
    selectLines(run.results, run.rules.table, run.classLengths, run.rules.rowCount,
                qv::kCellEventClass, eventClass);
    if (run.observer) {
        for (int i = 0; i < run.rules.rowCount; ++i) {
            if (run.selected(i))
                run.keep(3, i, qv::RowReason::ClassMatches);
            else
                run.drop(3, i, qv::RowReason::ClassDiffers);
        }
    }
    run.logSelection();
    int end = 0;
    for (int i = 0; i < run.rules.rowCount; ++i) {
        if (run.selected(i)) end = i + 1;
    }
    return end;
}

// The verb a single-element action array gives; nullptr when the element or
// its element id field cannot be read (the row is then dropped), and then
// read tells which element was found and whether it has the field.
const char* verbOfOneElement(const PipelineRun& run, pin_fld_num_t arrayField,
                             qv::ElementIdRead& read) {
    read.element = 1;
    QV_MARK(run.ebufp);
    auto* elem =
        static_cast<const pin_flist_t*>(pini_flist_get(run.flist, arrayField, 1, 0, 0, run.ebufp));
    if (PIN_ERR_IS_ERR(run.ebufp)) {
        read.element = 0;
        QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                    "small error (bad element id in step4 (case 1): PIN_FLIST_ELEM_GET_NEXT");
        pin_errbuf_clear(run.ebufp);
        QV_MARK(run.ebufp);
        elem = static_cast<const pin_flist_t*>(
            pini_flist_get(run.flist, arrayField, 0, 0, 0, run.ebufp));
        if (PIN_ERR_IS_ERR(run.ebufp)) {
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                        "BIG ERROR (bad element id in step4 (case 1): PIN_FLIST_ELEM_GET_NEXT");
            pin_errbuf_clear(run.ebufp);
            read.element = -1;
        }
    }
    QV_MARK(run.ebufp);
    auto* idValue =
        static_cast<const int32_t*>(pini_flist_get(elem, PIN_FLD_ELEMENT_ID, 0, 0, 0, run.ebufp));
    if (PIN_ERR_IS_ERR(run.ebufp) || idValue == nullptr) {
        read.hasElementId = !PIN_ERR_IS_ERR(run.ebufp);
        QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                    "ERROR in step4 (case 1): PIN_FLIST_FLD_GET");
        pin_errbuf_clear(run.ebufp);
        return nullptr;
    }
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "The value of element id is %d",
           *idValue);
    if (*idValue > 0) {
        QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                    "element id >= 0, so it is a DELETE");
        return qv::kVerbDelete;
    }
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                "element id <= 0, so it is a CREATE");
    return qv::kVerbCreate;
}

// Step 4: keep the rows whose verb letter agrees with the action array.
void stepAction(const PipelineRun& run) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 4*************\nAction determination (CUD).");
    // The element count of the array the previous row asked for: rows of
    // one array field read it once (the event does not change during a
    // call), and a later row meets what the first met, error included.
    struct {
        pin_fld_num_t field;
        int32_t count;
        bool failed;
        bool known;
    } last{};
    // Start-up reads the number of every row it reads; the bound only keeps
    // the index within them.
    const std::size_t numbered = run.actionArrays.size();
    for (int i = 0; i < run.selectedEnd && static_cast<std::size_t>(i) < numbered; ++i) {
        if (!run.selected(i)) continue;
        int32_t n = run.actionArrays[static_cast<std::size_t>(i)];
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "field = %d", n);
        pin_fld_num_t arrayField = PIN_MAKE_FLD(PIN_FLDT_ARRAY, n);
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
               "PIN_MAKE_FLD(PIN_FLDT_ARRAY, field) = %d", static_cast<int>(arrayField));
        QV_MARK(run.ebufp);
        int32_t count = 0;
        bool failed = false;
        const bool clean = !PIN_ERR_IS_ERR(run.ebufp);
        if (last.known && last.field == arrayField && clean) {
            // A failed count's error is cleared below: the buffer ends as
            // the count would leave it.
            count = last.count;
            failed = last.failed;
        } else {
            count = pin_flist_elem_count(run.flist, arrayField, run.ebufp);
            failed = PIN_ERR_IS_ERR(run.ebufp);
            // A count made on a pending error did not look at the event.
            if (clean) last = {arrayField, count, failed, true};
        }
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "1- line %d : count is %d", i, count);
        if (failed) {
            QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                   "do_custom_opcode error: array of code %d not Present",
                   static_cast<int>(arrayField));
            pin_errbuf_clear(run.ebufp);
        }
        const char* verb = nullptr;
        if (count == 0) {
            run.drop(4, i, qv::RowReason::ActionArrayEmpty);
            continue;
        } else if (count == 1) {
            qv::ElementIdRead read{.array = n};
            verb = verbOfOneElement(run, arrayField, read);
            if (verb == nullptr) {
                run.judge({.step = 4,
                           .row = i,
                           .reason = qv::RowReason::ElementIdUnreadable,
                           .kept = false,
                           .elementId = read});
                continue;
            }
        } else if (count == 2) {
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                        "do_custom_opcode Action is UPDATE");
            verb = qv::kVerbUpdate;
        } else {
            QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                   "ERROR for the line i = %d !!! count is not 0, 1 or 2, count = %d", i, count);
            run.keep(4, i, qv::RowReason::NoVerbCheck);
            continue;
        }
        const bool agrees = equalString(verb, run.cell(i, qv::kCellVerb)) != 0;
        run.judge({.step = 4,
                   .row = i,
                   .reason = agrees ? qv::RowReason::VerbAgrees : qv::RowReason::VerbDiffers,
                   .kept = agrees,
                   .verb = verb});
    }
    run.logSelection();
}

// Whether any row is still selected.
bool anySelected(const PipelineRun& run) {
    for (int i = 0; i < run.selectedEnd; ++i) {
        if (run.selected(i)) return true;
    }
    return false;
}

// Step 5 on the rows still selected; tracing: whether traces are on.
void constrainRows(const PipelineRun& run, bool tracing) {
    qv::ObjectReads reads;
    // Without traces the comparisons' standard output lines go out together
    // (printed_lines.h); with traces they are printed as the text helpers
    // print them, between the traces.
    qv::PrintedLines printed(!tracing);
    // Start-up prepares a set for every row it reads; the bound only keeps
    // the index within the sets.
    const qv::CompactConstraints& compact = run.compactSets;
    const std::size_t prepared = std::min(run.constraintSets.size(), compact.rowCount());
    for (int i = 0; i < run.selectedEnd && static_cast<std::size_t>(i) < prepared; ++i) {
        if (!run.selected(i)) continue;
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "line number = %d", i);
        const qv::PreparedSet& set = run.constraintSets[static_cast<std::size_t>(i)];
        const qv::CompactConstraints::Row& row = compact.row(static_cast<std::size_t>(i));
        QV_LOG_DUMP(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, [&](qv::TextRef buffer) {
            qv::ConstraintVector items = set.items;
            sprintStringVector(buffer, items.ref(), set.split.count);
        });
        if (!set.split.fits()) {
            if (set.split.tooManyItems) {
                QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                       "ERROR : the constraint set of line %d is refused: it holds more than "
                       "%zu constraints; the line is not selected.",
                       i, qv::kMaxConstraints);
            }
            if (set.split.itemTooLong) {
                QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
                       "ERROR : the constraint set of line %d is refused: a constraint is "
                       "longer than %zu characters (spaces around '&' included); the line is "
                       "not selected.",
                       i, qv::kConstraintSize - 1);
            }
            run.drop(5, i, qv::RowReason::ConstraintSetTooLarge);
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                        "set of constraints not satisfied");
            continue;
        }
        bool holds = true;
        for (std::size_t k = 0; k < row.count; ++k) {
            const std::size_t index = row.first + k;
            // What the constraint read is asked for only when it is told.
            qv::ConstraintRead read;
            if (qv::evaluateCompact(compact, index, &run.caches, reads, tracing, run.ctxHandle,
                                    run.flist, run.ebufp, run.observer ? &read : nullptr) == 0) {
                QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                            "constraint not satisfied");
                run.judge({.step = 5,
                           .row = i,
                           .reason = qv::RowReason::ConstraintFails,
                           .kept = false,
                           .constraint = compact[index].full->trimmed.c_str(),
                           .constraintIndex = static_cast<int>(k) + 1,
                           .read = read});
                holds = false;
                break;
            }
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "constraint satisfied");
        }
        if (holds) {
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                        "set of constraints satisfied, bravo!!!!");
            run.keep(5, i, qv::RowReason::ConstraintsHold);
        } else {
            QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                        "set of constraints not satisfied");
        }
    }
}

// Step 5: keep the rows whose constraint set holds. The sets were prepared
// at start-up; the trace setting is read once for the whole step (not at
// all when no row is left to test), each object is read once for every
// existence test of the event on its field, and a constraint text that
// several rows hold is decided once where deciding it writes nothing to
// the log (each row still writes its standard output lines).
void stepConstraints(const PipelineRun& run) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 5*************\nfilter on constraints");
    if (anySelected(run)) constrainRows(run, trace_enabled() != 0);
    run.logSelection();
}

// Step 6, without the store: the record of the first selected row.
bool makeRecord(const PipelineRun& run, qv::EventRecord& record) {
    QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                "****************STEP 6*************");
    int row = -1;
    for (int i = 0; i < run.selectedEnd; ++i) {
        if (run.selected(i)) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        QV_LOG_TEXT(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                    "NO LINE SELECTED, EVENT NO REPORTED TO QUORVANE.");
        return false;
    }
    record.row = row;

    // Cell 5 is "object.verb": split at the first '.'; without one the verb
    // is empty.
    const qv::ObjectAndVerb objectVerb = qv::splitObjectVerb(run.cell(row, qv::kCellObjectVerb));
    qv::FixedStringVector<2, qv::kObjectTextSize> parts(qv::kUnfilled);
    int partCount = objectVerb.hasDot ? 2 : 1;
    parts.item(0).assign(objectVerb.object.data(), objectVerb.object.size());
    if (objectVerb.hasDot) parts.item(1).assign(objectVerb.verb.data(), objectVerb.verb.size());
    QV_LOG_DUMP(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG,
                [&](qv::TextRef buffer) { sprintStringVector(buffer, parts.ref(), partCount); });
    record.objName.ref().assign(parts[0]);
    record.objVerb.ref().assign(parts[1]);
    record.priority = run.cell(row, qv::kCellPriority);
    record.comment = run.cell(row, qv::kCellComment);

    int32_t n = qv::leadingDecimal(run.cell(row, qv::kCellKeyField));
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "field = %d", n);
    QV_MARK(run.ebufp);
    auto* key = static_cast<const poid_t*>(
        pini_flist_get(run.flist, PIN_MAKE_FLD(PIN_FLDT_POID, n), 0, 0, 0, run.ebufp));
    if (PIN_ERR_IS_ERR(run.ebufp)) {
        // Left in the error buffer: the host learns that the key is missing.
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "field %d can't be found in the in_flist", n);
    }
    qv::PoidText keyText(qv::kUnfilled);
    convertPoid(run, keyText, key, "key",
                "the event is recorded with an empty key (as for a missing key field)");
    substringPoid(record.objKey, keyText.c_str());

    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "objName = |%s|\n",
           record.objName.c_str());
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "objVerb = |%s|\n",
           record.objVerb.c_str());
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "objKey = |%s|\n", record.objKey.c_str());
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "priority = |%s|\n", record.priority);
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "comment = |%s|\n", record.comment);
    return true;
}

} // namespace

namespace qv {

// Its caller holds the call lock (the opcode) or is alone in the module (a
// dry run): the run works in the module state's selection vector and caches.
Decision decideEvent(const pin_flist_t* in_flistp, int32_t ctxHandle, pin_errbuf_t* ebufp,
                     PipelineObserver* observer) {
    Decision decision;
    internal::ModuleState& s = state();
    s.eventCaches.beginEvent(); // nothing an earlier event's caches kept is found in this one
    PipelineRun run{in_flistp,
                    ctxHandle,
                    ebufp,
                    observer,
                    ruleTable(),
                    std::span<int>(s.tableResults),
                    std::span<const qv::PreparedSet>(s.constraintSets),
                    s.compactSets,
                    s.eventCaches,
                    std::span<const int32_t>(s.actionArrays),
                    std::span<const std::size_t>(s.classLengths)};
    if (!stepUser(run, decision)) return decision;
    PoidText eventClass(kUnfilled);
    if (!stepEvent(run, eventClass, decision)) return decision;
    run.selectedEnd = stepSelectByClass(run, eventClass.c_str());
    stepAction(run);
    stepConstraints(run);
    decision.outcome =
        makeRecord(run, decision.record) ? Outcome::Reported : Outcome::NoRowSelected;
    return decision;
}

} // namespace qv

void qv::internal::storeRecord(const qv::EventRecord& record, pin_errbuf_t* ebufp) {
    ModuleState& s = state();
    s.eventId.ref().clear();
    const char* failed = nullptr;
    if (!database_getEventId(s.eventId.data())) {
        failed = "the event store gave no event id";
    }
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_DEBUG, "eventId = |%s|\n", s.eventId.c_str());
    if (failed == nullptr && !database_incrementEventId()) {
        failed = "the event store could not advance the event id";
    }
    if (failed == nullptr &&
        !database_addEvent(s.eventId.c_str(), record.objName.c_str(), record.objKey.c_str(),
                           record.objVerb.c_str(), record.priority, record.comment)) {
        failed = "the event store could not add the event";
    }
    if (failed == nullptr) {
        if (s.firstEventId.empty()) s.firstEventId.ref().assign(s.eventId.c_str());
        return;
    }
    if (database_lastOutcomeUnknown()) {
        // The commit may have taken effect: neither "reported" nor "not
        // reported" is known, and the host is told so by its own code.
        QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
               "ERROR : the event %s |%s| (line %d) MAY have been reported to quorvane: the "
               "event store lost the answer to its commit, the outcome is unknown.",
               record.objName.c_str(), record.objKey.c_str(), record.row);
        if (!PIN_ERR_IS_ERR(ebufp)) pin_errbuf_set(ebufp, PIN_ERR_STORAGE_UNKNOWN, 0, QV_SITE);
        return;
    }
    QV_LOG(qv::kPipelineMessageSize, PIN_ERR_LEVEL_ERROR,
           "ERROR : the event %s |%s| (line %d) was NOT reported to quorvane: %s.",
           record.objName.c_str(), record.objKey.c_str(), record.row, failed);
    if (!PIN_ERR_IS_ERR(ebufp)) pin_errbuf_set(ebufp, PIN_ERR_STORAGE, 0, QV_SITE);
}
