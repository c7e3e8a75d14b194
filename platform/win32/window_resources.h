// Resource ids shared by tolvane.rc and the code; plain macros, as the resource compiler reads
// this file too.
#pragma once

// The program's icon comes first, so the shell shows it as the exe's own.
#define IDI_TOLVANE 1
#define IDC_HAND_POINTER 2

// The pictures, in the order of tolvane::PictureId (resource id = IDB_FIRST_PICTURE + id).
#define IDB_FIRST_PICTURE 100
#define IDB_STONE 100
#define IDB_OK_TILE 102
#define IDB_CLOSE_TILE 103
#define IDB_SPEED 105
#define IDB_KBS 106
#define IDB_REMAIN 107
#define IDB_DOWNLOADING 108
#define IDB_CANNOT_CONNECT 109
#define IDB_CONNECTING 110
#define IDB_UPDATE_COMPLETED 111
#define IDB_UPDATE_FAILED 112
