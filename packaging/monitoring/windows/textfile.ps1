# textfile.ps1: probes the targets side by side and writes their results to
# windows_exporter's textfile folder as sordvane.prom, through a temporary
# file in the same folder, so that the exporter never reads half a file.
# The series are those of the Linux sordvane-textfile.
$dir = 'C:\Program Files\windows_exporter\textfile_inputs'
$exe = 'C:\Program Files\sordvane\sordvane.exe'
$targets = 'db.internal:5432', 'web.internal:443'
# A target listed twice would give the exporter two samples of one series.
$runs = foreach ($target in $targets | Select-Object -Unique) {
    $hostname, $port = $target -split ':'
    $psi = New-Object System.Diagnostics.ProcessStartInfo $exe, "`"$hostname`" `"$port`""
    $psi.UseShellExecute = $false
    $psi.RedirectStandardOutput = $true
    [pscustomobject]@{ Labels = "target=`"$target`""; Process = [System.Diagnostics.Process]::Start($psi) }
}
$time = @('# HELP sordvane_connect_seconds TCP set-up time; 0 when no connection was made within 5 s, or it took under 1 ms.',
          '# TYPE sordvane_connect_seconds gauge')
$ran = @('# HELP sordvane_probe_ran 1: sordvane probed the target; 0: it rejected the port, or did not run.',
         '# TYPE sordvane_probe_ran gauge')
$invariant = [System.Globalization.CultureInfo]::InvariantCulture
foreach ($run in $runs) {
    $out = $run.Process.StandardOutput.ReadToEnd().Trim()
    $run.Process.WaitForExit()
    $ms = 0
    [void][int]::TryParse($out, [ref]$ms)
    # With the invariant culture: a German Windows would write 0,024.
    $time += "sordvane_connect_seconds{$($run.Labels)} $(($ms / 1000).ToString('0.000', $invariant))"
    $ran += "sordvane_probe_ran{$($run.Labels)} $([int]($run.Process.ExitCode -eq 0))"
}
$tmp = Join-Path $dir 'sordvane.prom.tmp'
[System.IO.File]::WriteAllText($tmp, (($time + $ran) -join "`n") + "`n")
Move-Item -Force $tmp (Join-Path $dir 'sordvane.prom')
