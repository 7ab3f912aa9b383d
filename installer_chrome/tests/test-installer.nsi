; A small installer of the kind the product ships: its wizard loads the chrome plug-in through the
; System plug-in, by full path, and is restyled by it. Built with Debian's makensis:
;   makensis -DCHROME_DLL=... -DMARKER_EXE=... -DOUTFILE=... -DINSTALL_DIR=... -DRESULTS=... test-installer.nsi
; Every answer of the plug-in's exports is appended to RESULTS as "name=value".
Unicode true
Target x86-unicode
ManifestDPIAware false

!include "nsDialogs.nsh"
!include "LogicLib.nsh"

Name "Orvane"
Caption "Orvane Test Installer"
OutFile "${OUTFILE}"
InstallDir "${INSTALL_DIR}"
RequestExecutionLevel user
ShowInstDetails show
XPStyle off

Var Chrome
Var Checkbox

!macro Record name value
  Push $R9
  FileOpen $R9 "${RESULTS}" a
  FileSeek $R9 0 END
  FileWrite $R9 "${name}=${value}$\r$\n"
  FileClose $R9
  Pop $R9
!macroend

Page custom WelcomePage
Page instfiles
Page custom FinishPage

Function .onGUIInit
  InitPluginsDir
  File "/oname=$PLUGINSDIR\orvane-installer-chrome.dll" "${CHROME_DLL}"
  StrCpy $Chrome "$PLUGINSDIR\orvane-installer-chrome.dll"
  System::Call '$Chrome::AttachChrome(p $HWNDPARENT) i .r0'
  !insertmacro Record "attach" $0
FunctionEnd

Function WelcomePage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 70% 12u "ORVANE DESKTOP 1.0.70"
  Pop $0
  ${NSD_CreateLabel} 0 16u 100% 26u "Orvane для вашей команды"
  Pop $0
  ${NSD_CreateLabel} 0 46u 100% 12u "Клиент Orvane будет установлен на этот компьютер."
  Pop $0
  ${NSD_CreateLabel} 0 62u 100% 12u "Важно: закройте Orvane перед установкой."
  Pop $0
  ${NSD_CreateLabel} 0 96u 96u 18u "Начать установку"
  Pop $1
  System::Call '$Chrome::StyleButton(p r1, i 1, i 1, p 0) i .r0'
  !insertmacro Record "style-start" $0
  ${NSD_CreateLabel} 80% 0 16u 12u "—"
  Pop $1
  System::Call '$Chrome::StyleButton(p r1, i 4, i 4, p $HWNDPARENT) i .r0'
  !insertmacro Record "style-minimise" $0
  ${NSD_CreateLabel} 90% 0 16u 12u "✕"
  Pop $1
  System::Call '$Chrome::StyleButton(p r1, i 5, i 5, p $HWNDPARENT) i .r0'
  !insertmacro Record "style-close" $0
  nsDialogs::Show
FunctionEnd

Section "Orvane"
  SetOutPath "$INSTDIR"
  File "/oname=orvane-launch-check.exe" "${MARKER_EXE}"
  DetailPrint "Копируем файлы Orvane"
  Sleep 1500
  DetailPrint "Настраиваем ярлыки"
  Sleep 1500
SectionEnd

Function FinishPage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 12u "УСТАНОВКА ЗАВЕРШЕНА"
  Pop $0
  ${NSD_CreateLabel} 0 16u 100% 26u "Orvane готов к работе"
  Pop $0
  ${NSD_CreateCheckbox} 0 50u 100% 12u "Открыть Orvane"
  Pop $Checkbox
  ${NSD_Check} $Checkbox
  System::Call '$Chrome::ConfigureFinish(p $Checkbox, w "$INSTDIR\orvane-launch-check.exe") i .r0'
  !insertmacro Record "configure" $0
  ${NSD_CreateLabel} 0 80u 96u 18u "Завершить"
  Pop $1
  System::Call '$Chrome::StyleButton(p r1, i 1, i 6, p 0) i .r0'
  !insertmacro Record "style-finish" $0
  nsDialogs::Show
FunctionEnd
