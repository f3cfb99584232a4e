// The tag that starts every line the plug-in logs through ACE, so that a
// host's log (its standard error, or wherever its ACE_Log_Msg sends them)
// can be searched for the plug-in's lines: "[wj2rv_level2] " or, on a line
// of one market's, "[wj2rv_level2 sh] " / "[wj2rv_level2 sz] ", then the
// local time and the level as ACE writes them (%D %M: "2027-01-04
// 09:30:00.123456 LM_ERROR: "), then the line's own text. The tag is part
// of each line's own format, so the host's ACE_Log_Msg settings are left
// as the host made them. A line of one market's passes its name
// (market_tag) as the first argument, before the line's own.
#ifndef WJ2RV_LEVEL2_PLATFORM_LOG_TAG_H
#define WJ2RV_LEVEL2_PLATFORM_LOG_TAG_H

#define WJ_LOG_TAG "[wj2rv_level2] %D %M: "
#define WJ_MARKET_LOG_TAG "[wj2rv_level2 %s] %D %M: "

#endif
