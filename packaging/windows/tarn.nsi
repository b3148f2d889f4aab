; The Windows installer: a per-user install (no administrator rights) into the user's programs
; folder, so that data\ beside tarn.exe stays writable. An upgrade installs over the old files and
; never touches data\; the uninstaller keeps data\ unless the user ticks its removal.
;   makensis -DVERSION=0.1.0 -DSTAGE=<packaged tree> -DOUTFILE=<setup.exe> -DICON=<tarn.ico> tarn.nsi

Unicode true
; 64-bit like the program it installs (and runnable where only 64-bit Windows code runs).
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"

!ifndef VERSION
  !error "VERSION is not set"
!endif
!ifndef STAGE
  !error "STAGE is not set"
!endif

!define APP_NAME "岚帆 Tarn"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarn"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Tarn"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
BrandingText "${APP_NAME} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP_NAME} 安装程序"
VIAddVersionKey /LANG=2052 "CompanyName" "Mirel"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Mirel"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\tarn.exe"
!define MUI_FINISHPAGE_RUN_TEXT "启动 ${APP_NAME}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

; A running app holds data\tarn.lock open without sharing it: while it can't be deleted, the app
; (or a tarn-cli beside it) is using this folder and its files must not be replaced.
!macro REFUSE_WHILE_RUNNING
  ${If} ${FileExists} "$INSTDIR\data\tarn.lock"
    ClearErrors
    Delete "$INSTDIR\data\tarn.lock"
    ${If} ${Errors}
      MessageBox MB_ICONSTOP|MB_OK "${APP_NAME} 正在运行。请先退出程序（托盘菜单 → 退出程序），再运行安装程序。" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext current
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

Section "${APP_NAME}（必需）" SecApp
  SectionIn RO
  SetShellVarContext current
  !insertmacro REFUSE_WHILE_RUNNING
  SetOutPath "$INSTDIR"
  ; Qt plugins of an older version must not be loaded beside the new DLLs.
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\translations"
  File /r /x data "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\tarn.exe" "" "$INSTDIR\tarn.exe" 0
  CreateShortCut "$SMPROGRAMS\卸载 ${APP_NAME}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Mirel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarn.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "桌面快捷方式" SecDesktop
  SetShellVarContext current
  CreateShortCut "$DESKTOP\${APP_NAME}.lnk" "$INSTDIR\tarn.exe" "" "$INSTDIR\tarn.exe" 0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecApp} "程序文件。已有的 data 文件夹（账号、内容、发布记录）保持不变。"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "在桌面上放一个启动图标。"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function un.onInit
  SetShellVarContext current
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

Section "un.程序文件" UnSecApp
  SectionIn RO
  SetShellVarContext current
  Delete "$INSTDIR\tarn.exe"
  Delete "$INSTDIR\tarn-cli.exe"
  Delete "$INSTDIR\VERSION"
  Delete "$INSTDIR\styles.qss"
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\translations"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$SMPROGRAMS\卸载 ${APP_NAME}.lnk"
  Delete "$DESKTOP\${APP_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Off unless ticked, also in a silent uninstall: the ledger and the accounts are the user's.
Section /o "un.删除数据（账号、内容、发布记录与引擎）" UnSecData
  RMDir /r "$INSTDIR\data"
  RMDir /r "$INSTDIR\engine"
SectionEnd

Section "-un.finish"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: kept data keeps its folder.
  RMDir "$INSTDIR"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecApp} "程序文件、开始菜单与桌面快捷方式。"
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecData} "data 文件夹（账号、内容、发布记录、日志、备份）和 engine 文件夹。不勾选则保留，重新安装后可继续使用。"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
