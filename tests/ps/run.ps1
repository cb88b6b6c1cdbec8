# Runs the Pester tests beside this file; exit code 0 only when tests ran and none failed.
# -Path and -FullName take several values separated by "|" (pwsh -File passes each as one text).
param([string]$Path = $PSScriptRoot, [string]$FullName = '')

$ErrorActionPreference = 'Stop'
Import-Module $env:QN_PESTER_MODULE -MinimumVersion 5.7 -Force

$configuration = New-PesterConfiguration
$configuration.Run.Path = @($Path -split '\|')
$configuration.Run.PassThru = $true
$configuration.Output.Verbosity = 'Detailed'
if ([Console]::IsOutputRedirected) { $configuration.Output.RenderMode = 'Plaintext' }
if ($FullName -ne '') { $configuration.Filter.FullName = @($FullName -split '\|') }

$result = Invoke-Pester -Configuration $configuration
# The closing line in the plain form that test summaries read.
Write-Host ('{0} passed, {1} failed, {2} skipped' -f $result.PassedCount, $result.FailedCount, $result.SkippedCount)
if ($result.FailedCount -gt 0 -or $result.FailedContainersCount -gt 0 -or $result.PassedCount -eq 0) { exit 1 }
exit 0
