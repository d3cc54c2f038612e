// Hands the bitstream analyser the codec of the option records, which it does not link itself.
#pragma once

// Registers the codec; any number of calls.
void pgmtcl_register_options_codec();
