class SandboxError(RuntimeError):
    """Something the sandbox needs could not be had; the text says what and why."""
