/* FmEvent.h - the module's face to the host: the registration table and
 * the opcode function, in C as the host sees them. For C++ it also declares
 * start-up and the module's sizes and settings keys. The decision without
 * the host, for tools, is in dry_run.h; the settings search in
 * settings_search.h. */
#ifndef QV_FMEVENT_H
#define QV_FMEVENT_H

#include <stdint.h>

#include "pcm.h"
#include "startup_status.h"

/* The opcode the module serves. */
#define QV_OPCODE 1234321

#ifdef __cplusplus
extern "C" {
#endif

/* Registration table: one entry (QV_OPCODE, "do_custom_opcode"), then two
 * zero entries. The host reads entries up to the first zero opcode. */
extern cm_fm_config_t fm_qv_config[];

/* The opcode function. Reports at most one event to the event store per
 * call; answers the host with nothing but the state of the error buffer. */
void do_custom_opcode(cm_connection_t* connp, int32_t opcode, int32_t flags, pin_flist_t* in_flistp,
                      pin_flist_t** ret_flistpp, pin_errbuf_t* ebufp);

/* The status query a host may look up (startup_status.h): whether start-up
 * stopped, why, and the first event id this process stored. */
int fm_qv_status(struct fm_qv_status_info* status);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#include <cstddef>

#include "database.h"

// Start-up: finds "quorvane.cnf" along QV_PORTAL_PATH, reads the settings
// and the rule table, sets the log level and connects to the event store.
void initialize();

namespace qv {

// Sizes of the module's own state.
inline constexpr std::size_t kSelectionVectorSize = 2048;
// The event id buffer handed to the store.
inline constexpr std::size_t kEventIdSize = DATABASE_EVENT_ID_SIZE;
inline constexpr std::size_t kRulePathSize = 2048;

// The six keys of the configuration file, all required, in the order
// start-up looks them up.
inline constexpr const char* kKeyDsn = "ODBC Name";
inline constexpr const char* kKeyDbUser = "db user";
inline constexpr const char* kKeyDbPassword = "db password";
inline constexpr const char* kKeyQuorvaneId = "quorvane id";
inline constexpr const char* kKeyLogLevel = "log level";
inline constexpr const char* kKeyLogFile = "log file";
inline constexpr const char* kConfigurationKeys[] = {kKeyDsn,        kKeyDbUser,   kKeyDbPassword,
                                                     kKeyQuorvaneId, kKeyLogLevel, kKeyLogFile};

// The cells of a rule row.
enum RuleCell : int {
    kCellEventClass = 0,
    kCellVerb = 1,
    kCellActionArray = 2,
    kCellKeyField = 3,
    kCellConstraints = 4,
    kCellObjectVerb = 5,
    kCellPriority = 6,
    kCellComment = 7,
    kRuleCells = 8
};

} // namespace qv
#endif /* __cplusplus */

#endif /* QV_FMEVENT_H */
