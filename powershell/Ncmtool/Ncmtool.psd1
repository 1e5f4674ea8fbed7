@{
    RootModule = 'Ncmtool.psm1'
    ModuleVersion = '1.0.0'
    GUID = '0c6f1f5e-5b1d-4c59-9a57-2f0e7d4b8a31'
    Author = 'ncmtool developers'
    CompanyName = 'ncmtool developers'
    Copyright = '(c) ncmtool developers. MIT licence.'
    Description = 'Show or clear NCHAR_MAPPING of databases with ncmtool, on this computer or on many through PowerShell remoting.'
    PowerShellVersion = '5.1'
    CompatiblePSEditions = @('Desktop', 'Core')
    FormatsToProcess = @('Ncmtool.Format.ps1xml')
    FunctionsToExport = @('Get-NcharMapping', 'Set-NcharMapping')
    CmdletsToExport = @()
    VariablesToExport = @()
    AliasesToExport = @()
    PrivateData = @{
        PSData = @{
            Tags = @('ncmtool', 'NCHAR_MAPPING', 'Windows', 'Linux')
            LicenseUri = 'https://opensource.org/licenses/MIT'
        }
    }
}
