# QUENLOR Launcher user interface (Windows PowerShell 5.1, Windows Forms).
# Placeholder until the window lands: it reports its mode and ends with exit code 0.
$ErrorActionPreference = 'Stop'
Write-Output ("UI: modo {0}, versão {1}" -f $env:QN_MODE, $env:QN_VERSION)
exit 0
