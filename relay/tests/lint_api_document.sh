#!/bin/sh
# Lints the API document with an OpenAPI 3.1 validator from npm, installed under the build folder
# on first use. Exits 77, which the test reports as skipped, when it cannot be installed.
# usage: lint_api_document.sh DOCUMENT TOOLS_FOLDER
set -u
document=$1
tools=$2
package=@seriousme/openapi-schema-validator@2.11.0
validator=$tools/node_modules/.bin/validate-api
if [ ! -x "$validator" ]; then
    if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
        echo "skipped: node and npm are needed to install $package"
        exit 77
    fi
    mkdir -p "$tools"
    if ! npm install --prefix "$tools" --no-audit --no-fund --loglevel=error \
        --fetch-timeout=30000 --fetch-retries=1 "$package"; then
        echo "skipped: $package could not be installed"
        exit 77
    fi
fi
exec "$validator" "$document"
