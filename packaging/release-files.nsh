; The uninstaller's removal of the release in the install folder by the folder's own list,
; release-files.txt (scripts/list-release-files): the installer's own list of files names only the
; build it installed, while the updater may have swapped in a later build with files of its own.
; Each listed file that exists is deleted, then each listed folder and every folder above an entry
; is removed if it is empty, so that a file the user put into the folder stays, with the folders
; that hold it.
;
; The list is read as hostile: an entry is acted on only if it stays inside the install folder. One
; with "..", a ":" (a drive or a stream), a "\" (the list separates names with "/"), a wildcard ("*",
; "?": Delete would take them as patterns) or a leading "/" is passed over, as is a line longer than
; one read, and an entry below a folder that is a link (a junction) to somewhere else.
;
; Included at the top of the installer's script; the uninstall section calls
; un.RolvaneRemoveReleaseFiles before it removes the installer's own list of files.

!include LogicLib.nsh

!define ROLVANE_RELEASE_FILES "release-files.txt"
!define ROLVANE_REPARSE_POINT 0x400

Var RolvaneListFile
Var RolvaneLine
Var RolvanePath
Var RolvaneIsFolder
Var RolvaneChar
Var RolvaneIndex
Var RolvaneLength
Var RolvaneRefused
Var RolvaneLongLine
Var RolvaneAttributes
Var RolvaneFolder

; Sets RolvaneRefused to 1 if a folder above the entry RolvanePath ("\" between names) is a link.
Function un.RolvaneCheckFoldersAbove
  StrLen $RolvaneLength $RolvanePath
  StrCpy $RolvaneIndex 0
  ${DoWhile} $RolvaneIndex < $RolvaneLength
    StrCpy $RolvaneChar $RolvanePath 1 $RolvaneIndex
    ${If} $RolvaneChar == "\"
      StrCpy $RolvaneFolder $RolvanePath $RolvaneIndex
      System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR\$RolvaneFolder") i .s'
      Pop $RolvaneAttributes
      ${If} $RolvaneAttributes != -1
        IntOp $RolvaneAttributes $RolvaneAttributes & ${ROLVANE_REPARSE_POINT}
        ${If} $RolvaneAttributes != 0
          StrCpy $RolvaneRefused 1
          Return
        ${EndIf}
      ${EndIf}
    ${EndIf}
    IntOp $RolvaneIndex $RolvaneIndex + 1
  ${Loop}
FunctionEnd

; Removes the folders above the entry RolvanePath, nearest first, each only if it is empty.
Function un.RolvaneRemoveEmptiedFolders
  ${Do}
    StrLen $RolvaneIndex $RolvanePath
    ${Do}
      IntOp $RolvaneIndex $RolvaneIndex - 1
      ${If} $RolvaneIndex < 0
        Return
      ${EndIf}
      StrCpy $RolvaneChar $RolvanePath 1 $RolvaneIndex
    ${LoopUntil} $RolvaneChar == "\"
    StrCpy $RolvanePath $RolvanePath $RolvaneIndex
    RMDir "$INSTDIR\$RolvanePath"
  ${Loop}
FunctionEnd

Function un.RolvaneRemoveReleaseFiles
  ClearErrors
  FileOpen $RolvaneListFile "$INSTDIR\${ROLVANE_RELEASE_FILES}" r
  ${If} ${Errors}
    Return
  ${EndIf}
  StrCpy $RolvaneLongLine 0
  ${Do}
    ClearErrors
    FileRead $RolvaneListFile $RolvaneLine
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ; A line longer than one read arrives in pieces, each of which could name another file.
    StrLen $RolvaneLength $RolvaneLine
    StrCpy $RolvaneChar $RolvaneLine 1 -1
    ${If} $RolvaneLongLine == 1
      ${If} $RolvaneChar == "$\n"
        StrCpy $RolvaneLongLine 0
      ${EndIf}
      ${Continue}
    ${EndIf}
    IntOp $RolvaneIndex ${NSIS_MAX_STRLEN} - 1
    ${If} $RolvaneChar != "$\n"
    ${AndIf} $RolvaneLength >= $RolvaneIndex
      StrCpy $RolvaneLongLine 1
      ${Continue}
    ${EndIf}
    ${Do}
      StrCpy $RolvaneChar $RolvaneLine 1 -1
      ${If} $RolvaneChar == "$\n"
      ${OrIf} $RolvaneChar == "$\r"
        StrCpy $RolvaneLine $RolvaneLine -1
      ${Else}
        ${Break}
      ${EndIf}
    ${Loop}

    ; Checked and turned into a path below the install folder, one character at a time.
    StrLen $RolvaneLength $RolvaneLine
    StrCpy $RolvaneChar $RolvaneLine 1
    ${If} $RolvaneLength == 0
    ${OrIf} $RolvaneChar == "/"
      ${Continue}
    ${EndIf}
    StrCpy $RolvanePath ""
    StrCpy $RolvaneRefused 0
    StrCpy $RolvaneIndex 0
    ${DoWhile} $RolvaneIndex < $RolvaneLength
      StrCpy $RolvaneChar $RolvaneLine 2 $RolvaneIndex
      ${If} $RolvaneChar == ".."
        StrCpy $RolvaneRefused 1
        ${Break}
      ${EndIf}
      StrCpy $RolvaneChar $RolvaneLine 1 $RolvaneIndex
      ${If} $RolvaneChar == ":"
      ${OrIf} $RolvaneChar == "\"
      ${OrIf} $RolvaneChar == "*"
      ${OrIf} $RolvaneChar == "?"
        StrCpy $RolvaneRefused 1
        ${Break}
      ${EndIf}
      ${If} $RolvaneChar == "/"
        StrCpy $RolvaneChar "\"
      ${EndIf}
      StrCpy $RolvanePath "$RolvanePath$RolvaneChar"
      IntOp $RolvaneIndex $RolvaneIndex + 1
    ${Loop}
    ${If} $RolvaneRefused == 1
      ${Continue}
    ${EndIf}
    StrCpy $RolvaneIsFolder 0
    StrCpy $RolvaneChar $RolvanePath 1 -1
    ${If} $RolvaneChar == "\"
      StrCpy $RolvaneIsFolder 1
      StrCpy $RolvanePath $RolvanePath -1
    ${EndIf}
    ; The list itself goes last, once it is closed.
    ${If} $RolvanePath == "${ROLVANE_RELEASE_FILES}"
      ${Continue}
    ${EndIf}
    Call un.RolvaneCheckFoldersAbove
    ${If} $RolvaneRefused == 1
      ${Continue}
    ${EndIf}

    ${If} $RolvaneIsFolder == 1
      RMDir "$INSTDIR\$RolvanePath"
    ${Else}
      Delete "$INSTDIR\$RolvanePath"
    ${EndIf}
    Call un.RolvaneRemoveEmptiedFolders
  ${Loop}
  FileClose $RolvaneListFile
  Delete "$INSTDIR\${ROLVANE_RELEASE_FILES}"
FunctionEnd
