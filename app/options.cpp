#include "app/options.h"

OptionInfo_ST OptionInfo;
ServerOption_ST ServerOption = {"", "/usr/bin/smbstatus", ""};

char INI_FILE[kPathBufSize] = "TOVagent.ini";
char LOG_FILE[kPathBufSize] = "TOVagentDBG.log";
char ERR_LOG_FILE[kPathBufSize] = "TOVagentERR.log";
char DATA_LOG_FILE[kPathBufSize] = "TOVagent.log";

// Placeholders until the settings file lands.
int MakeIniFileName(const char*, char*) { return 0; }
void OptionInfoLoad() {}
void OptionList() {}
void AutoRunSetup() {}
