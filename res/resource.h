// Resource ids, shared by KorvUpdate.rc and the code.
#ifndef KORV_RESOURCE_H
#define KORV_RESOURCE_H

#define IDD_FIRMWAREUPDATE_DIALOG 102
#define IDR_MAINFRAME 128
#define IDB_LOGO 129

// The numbered messages (IDS_...), from messages/catalogue.toml.
#include "MessageIds.h"

#define IDC_VAN_NAME_LABEL 1000
#define IDC_VAN_VERSION_LABEL 1001
#define IDC_LOGO 1002
#define IDC_STATUS 1003
#define IDC_PROGRESS 1004
#define IDC_VAN_NAME 1005
#define IDC_VAN_VERSION 1006

#endif
